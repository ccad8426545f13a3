// Settings backups: writing one into the download folder, and restoring an uploaded one by merging or replacing.
#include "api/app.h"
#include "api/clean.h"
#include "base/text.h"
#include "engine/combine.h"
#include "tools/backup.h"

namespace zf::api {
namespace {

// Both size refusals of the restore route share this text, so the seller reads the same message
// whichever check catches the file.
constexpr const char* BACKUP_TOO_LARGE = "Файл больше 20 МБ";

}  // namespace

// The handlers capture the Combine by reference, so it must outlive the router's routes.
void mount_backup(LocalApp& app, http::Router& r) {
  Combine& c = app.combine;

  r.post("/api/backup", [&c](http::Request&) -> http::Reply {
    auto path = tools::backup_write(c);
    c.events().publish(Event::line("info", "Копия настроек сохранена: " + utf8::of_path(path)));
    return http::Response::json({{"ok", true}, {"path", utf8::of_path(path)}});
  }, {.run = http::Run::worker});

  r.post("/api/backup/restore", [&c](http::Request& req) -> http::Reply {
    // The pointer from file_part leads into this vector, so parts has to stay alive until the
    // restore has read the data.
    auto parts = req.multipart(false);
    const http::Part* file = file_part(parts);
    if (!file) return http::Response::error(400, "bad_request", "Нет файла в форме");
    // The route's body limit includes UPLOAD_SLACK for the form's own bytes, so a file slightly
    // over BACKUP_MAX can still arrive and is measured exactly here.
    if (file->size > tools::BACKUP_MAX) return http::Response::error(413, "too_large", BACKUP_TOO_LARGE);
    auto merge = req.query.find("merge");
    Json report;
    try {
      // Merging is the default: only merge=0 replaces. An absent parameter, merge=1 and even
      // merge=false all merge.
      report = tools::backup_restore(c, req.part_data(*file), !(merge && *merge == "0"), settings_cleaning());
    } catch (const tools::BackupError& e) {
      return http::Response::error(400, "bad_file", e.what());
    }
    // The report must carry these three counts as numbers, because get throws on anything else.
    c.events().publish(Event::line("info", "Настройки восстановлены из копии: правил " +
                                               std::to_string(report["autoreplies"].get<int64_t>()) + ", товаров " +
                                               std::to_string(report["products"].get<int64_t>()) + ", ЧС " +
                                               std::to_string(report["blacklist"].get<int64_t>())));
    Json out = {{"ok", true}};
    for (auto& [k, v] : report.items()) out[k] = v;
    return http::Response::json(out);
  }, {.run = http::Run::worker,
      .max_body = tools::BACKUP_MAX + UPLOAD_SLACK,
      .too_large_code = "too_large",
      .too_large_message = BACKUP_TOO_LARGE});
}

}  // namespace zf::api
