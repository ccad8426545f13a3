// A read-only look into one IMAP mailbox over libcurl: log in (TLS, STARTTLS, or plain to this machine only), examine
// a folder, search it, fetch whole mails without marking them seen. One connection per ImapReader; it logs out when
// the reader goes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zf::mail {

struct Mailbox {
  std::string host;
  int port = 993;
  bool tls = true;  // TLS from the start; off, the connection turns to TLS by STARTTLS unless the host is loopback
  std::string user;
  std::string password;  // in the clear only for the time of the login
  double timeout = 20;   // seconds per network operation
  std::string ca_file;   // extra trusted certificate authorities (tests); empty: the system's
};

// Connection, login, folder or protocol failure; the text never holds the password.
struct ImapError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ImapReader {
 public:
  // Connects and logs in; throws ImapError.
  explicit ImapReader(const Mailbox& box);
  ~ImapReader();
  ImapReader(const ImapReader&) = delete;
  ImapReader& operator=(const ImapReader&) = delete;

  // Selects the folder read-only (EXAMINE).
  void examine(const std::string& folder);
  // Sequence numbers of every mail, or of those whose From contains `from` (empty: all); ascending.
  std::vector<int64_t> search(const std::string& from = {});
  // The whole mail, as stored; its \Seen flag is left alone.
  std::string fetch(int64_t seq);

 private:
  std::string _command(const std::string& command);

  struct Curl;
  std::unique_ptr<Curl> c_;
  std::string url_;
  bool plain_refused_ = false;  // no TLS asked for, to a mailbox elsewhere: STARTTLS is required
};

// Readers of the server's answers (outside input; they never throw): the numbers of "* SEARCH" lines, and the mail
// of a "* n FETCH (BODY[] {size}" answer, nullopt when there is none.
std::vector<int64_t> search_ids(std::string_view lines);
std::optional<std::string> fetched_mail(std::string_view lines);

// An IMAP quoted string: backslashes and quotes escaped, line breaks (which would end the command) dropped.
std::string imap_quote(const std::string& text);

}  // namespace zf::mail
