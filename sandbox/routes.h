// Shared pieces of the sandbox's endpoints: who is asking, the page frame, money and date texts.
#pragma once
#include <string>

#include "base/http/router.h"
#include "sandbox/market.h"

namespace zf::sandbox {

// The account behind a request's golden_key cookie. bad_key: a key was sent but it is unknown or expired.
struct Who {
  Account* me = nullptr;
  bool bad_key = false;
};
Who who(Market& m, const http::Request& r);  // lock held

// The marketplace's answer to a dead key: a redirect to the login page.
http::Response login_redirect(const Market& m, const http::Request& r);
// A page that needs a logged-in seller: the redirect for anonymous and dead keys alike.
bool needs_login(const Who& w);

// A whole page: head, header, body with data-app-data, content.
std::string page(const Market& m, const Account* me, const std::string& title, const std::string& content);

// "1 234.5" with blanks between thousands, as the marketplace writes sums.
std::string money_text(double v);
// Order date as the sales list shows it: "сегодня, 14:05", "вчера, 09:30", "3 мая, 12:00", "3 мая 2024, 12:00".
std::string date_text(double t, double now);
// Seconds as the raise refusal says them: "3 часа", "15 минут", "40 секунд".
std::string wait_text(double seconds);

// Markup shared by several endpoints.
std::string contact_list(Market& m, const Account& me);  // chat list (page and runner bookmarks)
std::string message_html(const Market& m, const Message& msg);

void mount_pages(http::Router& r, Market& m);
void mount_lots(http::Router& r, Market& m);
void mount_orders(http::Router& r, Market& m);
void mount_chats(http::Router& r, Market& m);
void mount_control(http::Router& r, Market& m);
// The filter that logs every request and plays the scripted faults.
http::Filter fault_filter(Market& m, const http::Router& router);

}  // namespace zf::sandbox
