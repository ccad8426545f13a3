/*
 * Carries one update from the network to a running replacement script. Bytes collect in
 * part_file(), a finished download is renamed to zip_file(), the digest is checked against that
 * archive, and the staged folder is handed to a script through environment variables. The steps
 * share state through these files in dir_ and through staged_root_, so they must run as download,
 * verify, stage, apply_and_restart. Inside a step a problem is thrown as Failed, and the public
 * method turns it into a "failed" event and a false result. The atomic cancel_ flag is polled by
 * the download loop, its data callback and the waits.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http/client.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/env.h"
#include "update/install.h"

namespace zf::update {

namespace fs = std::filesystem;

namespace {

using Failed = detail::StepFailed;

// Parses a decimal header value, ignoring blanks around it. Signs, inner blanks and "*" give
// nullopt, so the caller keeps the total it had.
std::optional<uint64_t> _number(std::string_view s) {
  s = s.substr(0, s.find_last_not_of(" \t") + 1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 bits, so the loop
  // below cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

std::string _sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failed{"Не удалось прочитать скачанный файл"};
  crypto::Sha256 sha;
  std::vector<char> buf(CHUNK);
  // The last read usually comes up short and sets the fail bit, yet gcount() still holds its
  // bytes; they are hashed before the loop ends. Only bad() afterwards tells a real read error
  // from the end of the file.
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) sha.update(std::string_view(buf.data(), size_t(in.gcount())));
  }
  if (in.bad()) throw Failed{"Не удалось прочитать скачанный файл"};
  return ids::hex(sha.finish());
}

}  // namespace

std::string mib(uint64_t bytes) { return fmt::format("{:.1f} МБ", double(bytes) / 1048576.0); }

bool url_allowed(std::string_view url) {
  if (url.starts_with("https://")) return url.size() > 8;
  // Plain http only to this machine, and then to exactly 127.0.0.1 (not "127.0.0.1.example.com").
  constexpr std::string_view LOCAL = "http://127.0.0.1";
  if (!url.starts_with(LOCAL)) return false;
  std::string_view rest = url.substr(LOCAL.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

Updater::Updater(std::string version, fs::path data_dir, fs::path exe, EventFn on_event, UpdaterOptions options)
    : version_(std::move(version)),
      dir_(std::move(data_dir) / "update"),
      exe_(std::move(exe)),
      on_event_(std::move(on_event)),
      opt_(std::move(options)) {}

// The callback runs synchronously inside the step, so a slow handler holds the step up. An empty
// callback is allowed.
void Updater::_emit(const std::string& kind, Json data) const {
  if (on_event_) on_event_(kind, data);
}

void Updater::_status(const std::string& text, bool final) const { _emit("status", {{"text", text}, {"final", final}}); }

void Updater::_wait(double seconds) const {
  if (opt_.on_wait) opt_.on_wait(seconds);
  // In small steps, so that a cancel is seen at once.
  using namespace std::chrono;
  // Only the real sleep is scaled: with wait_scale 0.01, a wait of 4 s lasts 40 ms while on_wait
  // is still told 4.
  auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds * opt_.wait_scale));
  while (!cancel_ && steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(50), until - steady_clock::now()));
}

// Makes up to ATTEMPTS requests, each continuing at byte `done`, the length of the part file so
// far. The stream callbacks only set flags; what happens next is decided after the stream has
// ended and the file is closed. Network errors and short replies are retried, while a bad size or
// a failed write ends the download at once.
bool Updater::download(const std::string& url) {
  try {
    fs::create_directories(dir_);
    std::error_code ec;
    uint64_t done = fs::exists(part_file(), ec) ? fs::file_size(part_file(), ec) : 0;
    // On error file_size returns the largest possible value, which must not become the resume
    // offset.
    if (ec) done = 0;
    uint64_t total = 0;
    http::ClientOptions co;
    co.connect_timeout = opt_.net_timeout;
    co.timeout = 0;  // a large archive on a slow line takes what it takes; a stalled one ends by the idle limit
    co.ca_file = opt_.ca_file;
    http::Client client(co);
    bool complete = false;
    std::string last_error;

    for (int attempt = 0; attempt < ATTEMPTS && !complete; ++attempt) {
      bool last = attempt == ATTEMPTS - 1;
      // Also catches a cancel that cut a wait short, since a wait is always followed by another
      // attempt. The flag is not cleared here, so a download begun after cancel() ends before its
      // first request.
      if (cancel_) {
        _emit("cancelled", {{"text", "Отменено"}});
        return false;
      }
      http::HeaderList headers{{"User-Agent", "ZelvarFunPay/" + version_}};
      if (done > 0) headers.emplace_back("Range", fmt::format("bytes={}-", done));
      http::ClientRequest req = http::ClientRequest::get(url, headers);
      req.timeout = 0;
      req.idle_timeout = opt_.net_timeout;

      int status = 0;
      bool size_bad = false, was_cancelled = false, io_bad = false;
      uint64_t bad_size = 0;
      std::ofstream out;
      auto last_progress = std::chrono::steady_clock::time_point::min();
      std::function<bool(const http::ClientResponse&)> on_head = [&](const http::ClientResponse& head) {
        status = head.status;
        // Leaves before the part file is opened, so an error reply such as 503 does not damage the
        // bytes already saved.
        if (status < 200 || status > 299) return false;
        if (status == 206) {
          // The total follows the slash: "bytes 6000000-9999999/10000000" gives 10000000.
          // Content-Length would count only the remaining 4000000 here.
          std::string cr = head.header("content-range").value_or("");
          auto slash = cr.rfind('/');
          if (slash != std::string::npos)
            if (auto n = _number(std::string_view(cr).substr(slash + 1))) total = *n;
        } else {
          done = 0;  // the server sends the whole file: start over
          if (auto n = _number(head.header("content-length").value_or(""))) total = *n;
        }
        // A total of 0 means the size is unknown. Such a reply passes here and is held to the
        // limits by the running count in on_data and the minimum check after the loop.
        if (total != 0 && (total < MIN_ZIP || total > MAX_ZIP)) {
          size_bad = true;
          bad_size = total;
          return false;  // before a single byte is written
        }
        // Relies on `done` having been reset above for a full reply; otherwise the whole file
        // would be appended to the old part.
        out.open(part_file(), std::ios::binary | (done > 0 ? std::ios::app : std::ios::trunc));
        if (!out) {
          io_bad = true;
          return false;
        }
        return true;
      };
      std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
        while (!piece.empty()) {
          if (cancel_) {
            was_cancelled = true;
            return false;
          }
          // Splitting by CHUNK bounds the work between two looks at cancel_: a 1 MiB piece is
          // written in four rounds.
          std::string_view part = piece.substr(0, CHUNK);
          piece.remove_prefix(part.size());
          out.write(part.data(), std::streamsize(part.size()));
          if (!out) {
            io_bad = true;
            return false;
          }
          done += part.size();
          if (done > MAX_ZIP) {  // a server that never stops must not fill the disk
            size_bad = true;
            bad_size = done;
            return false;
          }
        }
        auto now = std::chrono::steady_clock::now();
        // The sentinel is tested first because subtracting time_point::min() from now would
        // overflow. It is set anew for each attempt, so the first data of an attempt is reported
        // at once.
        if (last_progress == std::chrono::steady_clock::time_point::min() ||
            now - last_progress >= std::chrono::duration<double>(opt_.progress_every)) {
          last_progress = now;
          // 52428800 of 209715200 bytes gives 25. The cap covers a server that sends more than it
          // announced, and an unknown total stays at 0.
          int pct = total ? int(std::min<uint64_t>(done * 100 / total, 100)) : 0;
          std::string text = total ? fmt::format("Скачиваю {} из {}", mib(done), mib(total))
                                   : fmt::format("Скачиваю {}", mib(done));
          _emit("progress", {{"pct", pct}, {"done", done}, {"total", total}, {"text", text}});
        }
        return true;
      };

      std::string error;
      try {
        client.stream(req, on_head, on_data);
      } catch (const http::TransportError& e) {
        error = e.detail().empty() ? e.kind() : e.detail();
      }
      out.close();
      // Tested before the errors, so that a stream stopped by the user is not reported as a
      // failure. The part file stays for a later resume.
      if (was_cancelled) {
        _emit("cancelled", {{"text", "Отменено"}});
        return false;
      }
      if (size_bad) throw Failed{fmt::format("Размер файла подозрительный ({})", mib(bad_size))};
      if (io_bad) throw Failed{"Не удалось сохранить файл: нет записи в " + utf8::of_path(part_file())};
      if (status == 416 && done > 0) {
        // The server no longer honours our resume point: the part file is not its file any more.
        fs::remove(part_file(), ec);
        // With both at zero the next attempt sends no Range header and learns the size afresh.
        // This retry uses up an attempt but does not wait.
        done = 0;
        total = 0;
        _status("Начинаю скачивание заново…");
        last_error = "HTTP 416";
        continue;
      }
      // A received status outside 2xx replaces any transport error text; status 0 means no reply
      // head arrived, so that text is kept.
      if (status != 0 && (status < 200 || status > 299)) error = fmt::format("HTTP {}", status);
      if (!error.empty()) {
        last_error = error;
        if (last) throw Failed{"Не удалось скачать: " + utf8::cut(error, 120)};
        _status(fmt::format("Связь прервалась, продолжаю с {}…", mib(done)));
        // Attempts 0 to 4 wait 1, 2, 4, 8 and 10 s; the last would be 16 without the cap.
        _wait(std::min(MAX_RETRY_WAIT, double(1u << attempt)));
        continue;
      }
      // The stream ended without an error but too early. `done` is kept, so the next request asks
      // only for the rest. Without a known total this cannot be noticed, and the digest check has
      // to catch it.
      if (total != 0 && done < total) {
        if (last)
          throw Failed{fmt::format("Скачалось не полностью: {} из {}. Проверьте интернет и попробуйте снова", mib(done),
                                   mib(total))};
        _status(fmt::format("Докачиваю: {} из {}…", mib(done), mib(total)));
        _wait(1);
        continue;
      }
      complete = true;
    }
    // Reached only when the last attempt got a 416, because the other retry paths throw on their
    // last attempt.
    if (!complete) throw Failed{"Не удалось скачать: " + utf8::cut(last_error, 120)};
    if (done < MIN_ZIP) throw Failed{"Файл слишком маленький — похоже, скачалось не то"};
    // The final name is given only after the size checks, so verify never reads a half-finished
    // download under it.
    fs::rename(part_file(), zip_file(), ec);
    if (ec) throw Failed{"Не удалось сохранить файл: " + utf8::cut(ec.message(), 100)};
    return true;
  } catch (const Failed& f) {
    _emit("failed", {{"text", f.text}});
    return false;
  }
}

// Case and surrounding blanks of the published digest do not matter. An empty digest is refused
// before the file is read.
bool Updater::verify(const std::string& expected_sha256) {
  std::error_code ec;
  try {
    std::string want = utf8::lower(utf8::trim(expected_sha256));
    // Only an archive that the hub vouches for is ever unpacked.
    if (want.empty()) throw Failed{"Обновление отклонено: хаб не прислал контрольную сумму архива"};
    if (_sha256_file(zip_file()) != want)
      throw Failed{"Обновление отклонено: контрольная сумма архива не совпала — файл повреждён или подменён"};
    return true;
  } catch (const Failed& f) {
    // Removing the rejected archive keeps a later stage from finding it. The error code absorbs a
    // failed removal, so the event is still sent.
    fs::remove(zip_file(), ec);
    _emit("failed", {{"text", f.text}});
    return false;
  }
}

bool Updater::stage() {
  try {
    _stage();
    return true;
  } catch (const Failed& f) {
    _emit("failed", {{"text", f.text}});
    return false;
  }
}

// Success means that the script was started, not that the files are replaced: the script waits for
// the process `pid` to exit first. Other exceptions are rewrapped as Failed so that they too end
// in a "failed" event.
bool Updater::apply_and_restart() {
  try {
    if (!staged_root_) throw Failed{"Нечего устанавливать"};
    fs::path install = exe_.parent_path();
    std::vector<std::string> incoming;
    InstallCheck check;
    try {
      incoming = list_files(*staged_root_);
      // An earlier call may have left its manifest in the staged folder; the manifest must not
      // list itself.
      std::erase(incoming, std::string(INSTALL_MARKER));
      check = check_install(install, incoming);
    } catch (const std::exception& e) {
      throw Failed{"Не удалось проверить папку программы: " + utf8::cut(e.what(), 120)};
    }
    // The update replaces the folder's files: one that the program never put there would be lost with it.
    if (!check.strangers.empty())
      throw Failed{fmt::format("Обновление не установлено: в папке программы есть посторонние файлы (например, «{}»). "
                               "Чтобы они не пропали, перенесите программу в отдельную папку или скачайте новую "
                               "версию с сайта и распакуйте её в пустую папку",
                               utf8::cut(check.strangers.front(), 60))};
    try {
      int pid = opt_.pid ? opt_.pid : int(platform::env().pid());
      // The new manifest travels with the new files; the old files it no longer has go after the copy.
      files::atomic_write(*staged_root_ / INSTALL_MARKER, manifest_text(incoming));
      std::string remove;
      for (auto& f : check.stale) {
#ifdef _WIN32
        // The script reads the list in the console's code page and through cmd's own parsing: only plain names go
        // (the program's own files all are); another name is left behind, which costs only disk space.
        if (f.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/ ") !=
            std::string::npos)
          continue;
        std::string native = f;
        std::replace(native.begin(), native.end(), '/', '\\');
        remove += native + "\r\n";
#else
        remove += f + "\n";
#endif
      }
      // Written even when nothing is stale, so that a list from an earlier attempt cannot make the
      // script delete files.
      files::atomic_write(remove_list(), remove);
#ifdef _WIN32
      fs::path script = dir_ / "apply.cmd";
      files::atomic_write(script, apply_cmd_text(pid));
      // The system's own interpreter, never a cmd.exe that happens to lie in the current folder. cmd reads its
      // command line by rules of its own: /s with the whole quoted once more keeps &, ( and ) of the path literal.
      auto comspec = platform::env().get_env("ComSpec");
      std::vector<std::string> argv = {comspec && !comspec->empty() ? *comspec : "cmd.exe",
                                       cmd_line_tail(utf8::of_path(script))};
#else
      fs::path script = dir_ / "apply.sh";
      files::atomic_write(script, apply_sh_text(pid, opt_.script_timing));
      std::vector<std::string> argv = {"/bin/sh", utf8::of_path(script)};
#endif
      std::error_code ec;
      fs::remove(failed_marker(), ec);  // a marker of an older attempt would be reported for this one
      // Paths travel as environment variables, not as script text, so the script generators need
      // only the pid and timing.
      platform::EnvList env = {{"ZF_SRC", utf8::of_path(*staged_root_)},
                               {"ZF_DST", utf8::of_path(install)},
                               {"ZF_EXE", utf8::of_path(install / exe_.filename())},
                               {"ZF_STAGED", utf8::of_path(staged_dir())},
                               {"ZF_LOG", utf8::of_path(dir_ / "apply.log")},
                               {"ZF_FAILED", utf8::of_path(failed_marker())},
                               {"ZF_REMOVE", utf8::of_path(remove_list())}};
      auto start = opt_.start_process ? opt_.start_process : default_start;
      // Comes last, because the script may read the manifest, the removal list and its own file as
      // soon as it starts.
      script_pid_ = start(argv, env);
    } catch (const std::exception& e) {
      throw Failed{"Не удалось запустить установку: " + utf8::cut(e.what(), 120)};
    }
    _status("Устанавливаю и перезапускаю…", true);
    return true;
  } catch (const Failed& f) {
    _emit("failed", {{"text", f.text}});
    return false;
  }
}

int default_start(const std::vector<std::string>& argv, const platform::EnvList& env) {
#ifdef _WIN32
  // Needs two elements, the interpreter and its ready-made tail. at() throws when one is missing,
  // which apply_and_restart reports as a failed start.
  return platform::start_detached_raw(argv.at(0), argv.at(1), env);
#else
  return platform::start_detached(argv, env);
#endif
}

// For C:\My Apps\apply.cmd the result is /d /s /c ""C:\My Apps\apply.cmd"". With /s cmd strips the
// outer pair and the inner one still protects the space; /d skips AutoRun commands.
std::string cmd_line_tail(const std::string& script) { return "/d /s /c \"\"" + script + "\"\""; }

}  // namespace zf::update
