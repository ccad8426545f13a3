// Login codes for code-on-command products: one-time passwords from a product's secret (RFC 6238, or the Steam Guard
// form) and codes read from the newest matching mail of a product's mailbox. Secrets arrive sealed and are opened
// only here, at the moment of use; neither they nor the mailbox password ever reach a log or an error text.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zf::mail {
struct Mail;
}

namespace zf::codes {

inline constexpr const char* STEAM_ALPHABET = "23456789BCDFGHJKMNPQRTVWXY";
inline constexpr double MAIL_WINDOW = 900;  // seconds: older mails are not fresh
inline constexpr size_t MAILS_EXAMINED = 15;
inline constexpr int IMAP_PORT = 993;
inline constexpr double IMAP_TIMEOUT = 20;

// The secret does not decode; the text says why, never what the secret is.
struct SecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The code at `moment` (default: now). Standard: Base32 secret (RFC 4648; blanks and hyphens ignored, any case,
// padding optional), `digits` digits.
// Steam: Base64 secret, five characters of STEAM_ALPHABET. Throws SecretError.
std::string totp(std::string_view secret, std::optional<double> moment = std::nullopt, int digits = 6,
                 int period = 30, bool steam = false);

// Nullopt when a product may be saved with its secret: none typed (the stored one is kept), one already sealed, a
// mail product, or a secret that decodes for its code kind; otherwise the seller-facing reason, without the secret.
std::optional<std::string> secret_error(const Json& product);

// The current code of a code product with a sealed TOTP or Steam secret; the secret is opened only for this and
// wiped after. Throws what opening or decoding the secret throws.
std::string product_totp(const Json& product, double now);

// The first code in a text: 4 to 8 digits or 5 Steam Guard characters, with no digit or capital Latin letter
// directly before or after.
std::optional<std::string> find_code(std::string_view text);

// The text a code is looked for in: subject, a line break, then the readable parts (HTML tags as blanks).
std::string mail_text(const mail::Mail& mail);

struct MailCode {
  std::string code, subject;
};

// Extra TLS trust for a mailbox with its own certificate authority (tests); empty: the system's.
struct MailOptions {
  std::string ca_file;
};

// The code of the newest mail in the product's mailbox (the `imap` record, password sealed) that passes the filters
// and is not older than `oldest`; nullopt without one or without host, user or password. Throws on connection,
// login and folder errors.
std::optional<MailCode> mail_code(const Json& imap, double oldest, const MailOptions& options = {});

// Empty when login and folder selection succeed, else the reason (first 200 characters).
std::string mail_check(const Json& imap, const MailOptions& options = {});

}  // namespace zf::codes
