// Generated marketplace pages of realistic size and markup, the same for our parsers and the peer.
#pragma once
#include <string>

namespace zf::bench {

std::string public_category_page(int rows);  // "/lots/<node>/": 2000 rows is about 2 MB
std::string sales_page(int rows);            // "/orders/trade"
std::string lot_edit_page(int groups);       // "/lots/offerEdit": groups with selects, texts, checkboxes
std::string chat_list_page(int contacts);    // "/chat/"

}  // namespace zf::bench
