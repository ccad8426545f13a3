// Operations on the seller's lots. Every change goes through the marketplace's own edit form: the form is read,
// every hidden field and every value not meant to change is kept, and the whole form is posted back.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "funpay/parse.h"
#include "funpay/session.h"

namespace zf::funpay {

// Field name → value to post: true → "on"; false → the field is left out (a hidden one too); null → nothing is
// done (a hidden field keeps its value); a text as it is; any other value in its text form.
using FormValues = OrderedMap<Json>;

// The form's current state as values: checkboxes as their checked flag, other fields as their value.
FormValues form_values(const parse::LotForm& form);

// The active lots (the profile shows no disabled ones).
std::vector<parse::ProfileLotRow> my_lots(FunPaySession& s);
// Every lot of the seller in one category, disabled ones included.
std::vector<parse::CategoryLotRow> my_category_lots(FunPaySession& s, std::string_view node);
// The edit form of a lot, or of a new lot when offer is empty.
parse::LotForm lot_form(FunPaySession& s, std::string_view node, std::string_view offer = {});
// The fields that save_lot posts, in order (without the request).
FormFields lot_post_fields(const FunPaySession& s, const TextMap& hidden, const FormValues& values);
// Saves through the form; a refusal comes back with ok false, not as an error.
parse::OfferSaveResult save_lot(FunPaySession& s, const TextMap& hidden, const FormValues& values);
parse::OfferSaveResult delete_lot(FunPaySession& s, std::string_view node, std::string_view offer);
// Every seller's offers of a category as a buyer sees them.
std::vector<parse::PublicLotRow> public_lots(FunPaySession& s, std::string_view node);

}  // namespace zf::funpay
