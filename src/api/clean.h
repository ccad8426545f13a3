// Cleaning of values that arrive in request bodies: texts cut to code points, numbers read from numbers or numeric
// text, truthiness. Shared by the endpoint groups.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/message.h"
#include "base/json.h"
#include "tools/backup.h"

namespace zf::api {

// A body that may be left out: none (or only blanks) is an empty object, anything else must be an object (422).
Json optional_object(const http::Request& req);

// A text of the body: absent or null gives "", a string as it is, any other value as its JSON text.
std::string text_of(const Json& v);
// text_of cut to n code points.
std::string cut_text(const Json& v, size_t n);
// A finite number: JSON numbers, numeric text (blanks around it allowed), booleans as 1 and 0; nullopt otherwise.
std::optional<double> number_of(const Json& v);
// Null or a blank text: the "empty" value that gives a key its default.
bool is_empty_value(const Json& v);
// The value's truth as the interface means it: null, false, 0, "" and empty lists or records are false.
using json::truthy;
// The integer part of x (cut toward zero), clamped to lo..hi.
int64_t int_clamp(double x, int64_t lo, int64_t hi);
// The member of an object body, or null when absent.
const Json& member(const Json& body, std::string_view key);

// The lots of a bulk or preview body: the records with a non-empty offer, at most `cap`, each as {node, offer, title}
// texts.
inline constexpr size_t LOT_ITEMS_MAX = 5000;
Json lot_items(const Json& items, size_t cap = LOT_ITEMS_MAX);

}  // namespace zf::api

namespace zf::api {

// The bodies of the settings, blacklist and templates routes, cleaned as they will be stored. Throw
// http::HttpError 400 for a value that must be a number and is not.
Json clean_settings(const Json& body);
Json clean_blacklist(const Json& items, double now);
Json clean_templates(const Json& items);
inline constexpr size_t BLACKLIST_KEEP = 5000, TEMPLATES_KEEP = 200;

// The first n items of a list.
Json first_of(const Json& list, size_t n);
// The cleaning of the settings routes, caps included, as a backup restore applies it.
tools::SettingsCleaning settings_cleaning();

}  // namespace zf::api

namespace zf::api {

// The seller's products, rules, mappings, pictures and tool routes: what their bodies become before the engine sees
// them. Pure, so the fuzz target reaches every shape of body.

inline constexpr size_t RULES_KEEP = 100, MAPPINGS_KEEP = 200, RULE_KEYWORDS = 30;
inline constexpr size_t FILE_MAX = 209715200;   // a product's hosted file: 200 MiB
inline constexpr size_t PICTURE_MAX = 5242880;  // a picture: 5 MiB
inline constexpr size_t PICTURE_NAME_CHARS = 80;
// What a multipart form may add around its file: a body longer than the file's limit and this is refused before it
// is read, one within it is read and its file part measured exactly.
inline constexpr size_t UPLOAD_SLACK = 64 * 1024;

// The file part named "file" of a multipart upload, or null when the form has none.
const http::Part* file_part(const std::vector<http::Part>& parts);

// A product save: for a stock product, the non-blank lines of a `stock_text` string replace `stock`.
Json product_body(const Json& body);
// The product list entry of a stored local product.
Json product_entry(const Json& product);
// Auto-reply rules and mappings as they will be stored (the whole cleaned list; the caller keeps the first
// RULES_KEEP or MAPPINGS_KEEP). A list that is no list cleans to an empty one.
Json clean_autoreplies(const Json& rules);
Json clean_mappings(const Json& mappings);
// The fulfilment id of a reissue: absent, null or blank gives 0; nullopt when it is no whole number.
std::optional<int64_t> fulfillment_id(const Json& v);
// The statistics period: 0 counts as 30, then clamped to 7..365.
int stats_days(long long days);

// An uploaded picture's stored name: its last path component ("/" and "\" both separate), spaces as "_", control
// characters dropped, cut to 80 characters. "image.png" when the upload has no name.
std::string picture_name(std::string_view upload_name);
// png, jpg, jpeg, webp or gif, in any case.
bool picture_type_ok(std::string_view name);
// The name a picture is looked up by: the last path component; empty when that names no file ("", ".", "..").
std::string picture_leaf(std::string_view name);

// Only web pages are handed to the browser.
bool openable_url(std::string_view url);
// True when `p` lies inside `root` (or is it), compared by whole path components; both already resolved.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root);
// The file `path` names, resolved to an absolute path with every link followed, when it exists as a regular file
// inside one of roots; nullopt otherwise (a NUL or an unreadable path included).
std::optional<std::filesystem::path> revealable(std::string_view path, const std::vector<std::filesystem::path>& roots);

}  // namespace zf::api
