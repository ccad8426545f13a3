// Delivery texts of the seller's own products: which product an order title belongs to (the lot→product mappings) and
// the text that carries a delivery to the chat. What each kind of product gives is in local_delivery.h; routing,
// sending, manual deliveries and reminders in orders.h.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/ports.h"

namespace zf {

inline constexpr const char* DELIVER_FOOTER = "\n\nЕсли что-то не так — напишите, я на связи.";
inline constexpr const char* DEFAULT_CODE_COMMAND = "!код";

// True when `pattern` matches `title`: text between slashes (longer than two characters) is a regular expression
// searched without case, anything else a case-insensitive substring. Empty and invalid patterns match nothing.
bool match_mapping(std::string_view title, std::string_view pattern);

// The buyer's message for a delivery result: its text, one part per file in the given mode ("code", "link", "both"),
// the footer when service phrases are on and the signature when not blank.
std::string compose_delivery_text(const Json& result, std::string_view mode, bool service, std::string_view signature);

// A delivery result for anything but the chat (the interface, a pending card): its texts without the marks that keep
// inserted words from becoming message entities (textvars::render_rich).
Json plain_delivery(Json result);

// The manual product's acknowledgement and "done" texts, rendered with the seller and order variables.
std::string render_ack(const Catalogue& catalogue, const std::string& funpay_base, const Json& product,
                       const Json& order, const Json& details);
std::string render_done(const Catalogue& catalogue, const std::string& funpay_base, const Json& product,
                        const Json& order, const Json& details);

// Issued stock lines as stored: several joined by line breaks.
std::vector<std::string> split_lines(std::string_view joined);

}  // namespace zf
