// The lot edit form: hidden fields, the visible controls group by group, the field conditions.
#include <unordered_set>

#include "base/html.h"
#include "base/text.h"
#include "funpay/parse_lots.h"
#include "funpay/parse_util.h"

namespace zf::funpay::parse {

using namespace markup;
using namespace detail;

namespace {

// Keeps a search for "<select" from stopping at "<selected"; the end of the text also ends a word.
bool _word_end(sv s, size_t p) {
  if (p >= s.size()) return true;
  char c = s[p];
  return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
}

using Attrs = TextMap;

Attrs _attrs(sv tag) {
  Attrs a;
  each_attr(tag, [&](sv name, sv value) {
    // Names with digits, underscores or capitals are dropped here, so data-id is kept while
    // data-id2 is not.
    if (lower_name(name)) a.set(std::string(name), std::string(value));
  });
  return a;
}

std::string _get(const Attrs& a, sv name) {
  auto v = a.find(name);
  return v ? *v : std::string();
}

// The first `<div class="checkbox"><label><input type="checkbox" name="N"…><i></i>text</label>`.
// Blanks between the three opening tags are allowed: the live pages indent them.
struct Checkbox {
  std::string name, label;
  bool checked = false;
};
std::optional<Checkbox> _checkbox(sv g) {
  constexpr sv kOpen = "<div class=\"checkbox\">";
  constexpr sv kInput = "<input type=\"checkbox\" name=\"";
  std::optional<Checkbox> out;
  first_at(g, kOpen, [&](size_t p) {
    size_t q = after(g, skip_blanks(g, p + kOpen.size()), "<label>");
    q = q == npos ? npos : after(g, skip_blanks(g, q), kInput);
    // Returning npos rejects only this opening, and the search moves on to the next one. STOP,
    // used below for a missing delimiter, gives up at once: what is absent from here on is absent
    // for later openings too.
    if (q == npos) return npos;
    size_t name_end = g.find('"', q);
    if (name_end == npos) return STOP;
    size_t gt = g.find('>', name_end + 1);
    if (gt == npos) return STOP;
    if (!at(g, gt + 1, "<i></i>")) return npos;
    // The 8 is the ">" plus the seven characters of "<i></i>", so gt + 8 is where the label text
    // begins.
    size_t close = g.find("</label>", gt + 8);
    if (close == npos) return STOP;
    Checkbox c;
    c.name = g.substr(q, name_end - q);
    // Only the rest of the tag after the name's closing quote is searched, so a field whose name
    // contains "checked" is not ticked by its name.
    c.checked = g.substr(name_end + 1, gt - name_end - 1).find("checked") != npos;
    c.label = strip_tags(g.substr(gt + 8, close - gt - 8));
    out = std::move(c);
    return close;
  });
  return out;
}

// The first opening tag named `name` (as a whole word) and the end of its attributes (the ">").
size_t _tag(sv g, sv name, size_t from, size_t* gt) {
  std::string open = "<" + std::string(name);
  for (size_t p = g.find(open, from); p != npos; p = g.find(open, p + 1)) {
    if (!_word_end(g, p + open.size())) continue;
    *gt = g.find('>', p + open.size());
    // The position can be valid while *gt is npos, when the tag is never closed, so callers have
    // to test both.
    return p;
  }
  // *gt is left unwritten on this path; callers must look at the returned position before they
  // read it.
  return npos;
}

// Adds at most one field for a group. A checkbox is tried first, then the earliest other control.
// The taken set spans the whole form, so the first group to use a name keeps it and later ones are
// skipped.
void _group(sv g, sv class_rest, const Attrs& group_attrs, const TextMap& hidden,
            std::unordered_set<std::string>& taken, std::vector<LotFormField>& fields) {
  if (auto box = _checkbox(g)) {
    if (taken.count(box->name) || box->name.starts_with("cc-option")) return;
    taken.insert(box->name);
    LotFormField f;
    f.name = f.id = box->name;
    f.label = box->label;
    f.type = "checkbox";
    f.checked = box->checked;
    fields.push_back(std::move(f));
    return;
  }
  // The control: the earliest select, textarea or input tag.
  size_t best = npos, best_gt = npos;
  sv kind;
  // The tags are compared by position, not by their order in this list: an input at 40 wins over a
  // select at 90.
  for (sv name : {sv("select"), sv("textarea"), sv("input")}) {
    size_t gt;
    size_t p = _tag(g, name, 0, &gt);
    if (p != npos && (best == npos || p < best)) {
      best = p;
      best_gt = gt;
      kind = name;
    }
  }
  if (best == npos || best_gt == npos) return;
  // Cuts out the attribute text between the tag name and ">". For an input at 10 with its ">" at
  // 40 this starts at 16 and is 24 long.
  Attrs control = _attrs(g.substr(best + 1 + kind.size(), best_gt - best - 1 - kind.size()));
  std::string name = _get(control, "name");
  std::string input_type = _get(control, "type");
  // A name already collected as hidden must not become a visible field as well, or its value would
  // be held in two places.
  if (name.empty() || taken.count(name) || hidden.contains(name) || (control.contains("type") && input_type == "hidden"))
    return;
  taken.insert(name);

  LotFormField f;
  f.name = name;
  // A missing type attribute means "text", as in HTML, while one that is present but empty stays
  // empty.
  f.type = kind == "input" ? (control.contains("type") ? input_type : "text") : std::string(kind);
  // This is the final value for an input only. A textarea replaces it below, and a select does so
  // when an option is marked as selected.
  f.value = html::unescape(_get(control, "value"));
  if (kind == "select") {
    constexpr sv kOption = "<option value=\"";
    each_at(g, kOption, [&](size_t p) {
      auto t = tag_tail(g, p + kOption.size(), "</option>");
      if (!t) return STOP;
      LotOption o{html::unescape(t->value), strip_tags(t->body)};
      if (o.label.empty()) o.label = "—";
      // Each marked option overwrites the value, so the last one wins. With none marked, the value
      // read from the select tag itself stays.
      if (t->more.find("selected") != npos) f.value = o.value;
      f.options.push_back(std::move(o));
      return t->end;
    });
  } else if (kind == "textarea") {
    size_t gt;
    size_t p = _tag(g, "textarea", 0, &gt);
    // Without a closing tag the extent of the text is unknown, and the value becomes empty.
    size_t close = (p == npos || gt == npos) ? npos : g.find("</textarea>", gt + 1);
    f.value = close == npos ? std::string() : html::unescape(g.substr(gt + 1, close - gt - 1));
  }
  // Label: the first label tag that carries class="control-label".
  f.label = name;
  // Labels of another class are stepped over; the class must equal "control-label" exactly. If
  // none fits, or the fitting one is not closed, the field name set above remains the label.
  for (size_t from = 0;;) {
    size_t gt;
    size_t p = _tag(g, "label", from, &gt);
    if (p == npos || gt == npos) break;
    // The 6 is the length of "<label".
    if (_get(_attrs(g.substr(p + 6, gt - p - 6)), "class") == "control-label") {
      size_t close = g.find("</label>", gt + 1);
      if (close != npos) f.label = strip_tags(g.substr(gt + 1, close - gt - 1));
      break;
    }
    from = gt;
  }
  if (auto hint = content(g, "<p class=\"help-block\">", "</p>")) f.hint = strip_tags(*hint);
  f.id = _get(group_attrs, "data-id");
  // The id falls back to the control's name, so it is not empty even when the group has no
  // data-id.
  if (f.id.empty()) f.id = name;
  f.locale = _get(group_attrs, "data-locale");
  // class_rest is what follows "form-group" in the class value. For "form-group hidden" it is "
  // hidden", which splits into the one word tested here.
  for (const auto& c : split_blanks(class_rest))
    if (c == "hidden") f.hidden = true;
  f.placeholder = html::unescape(_get(control, "placeholder"));
  fields.push_back(std::move(f));
}

// `class="lot-fields"` (further classes tolerated), one blank, `data-fields="…"`: the JSON inside.
Json _conditions(sv s) {
  constexpr sv kClass = "class=\"lot-fields";
  constexpr sv kData = " data-fields=\"";
  // The empty array is also the result when the attribute is missing or its JSON does not parse.
  Json out = Json::array();
  first_at(s, kClass, [&](size_t p) {
    size_t q = p + kClass.size();
    // Rejects longer class names such as "lot-fields-x"; only a quote or a blank may follow.
    if (q >= s.size() || (s[q] != '"' && s[q] != ' ')) return npos;
    size_t close = s.find('"', q);
    if (close == npos) return STOP;
    size_t v = after(s, close + 1, kData);
    if (v == npos) return npos;
    size_t end = s.find('"', v);
    if (end == npos) return STOP;
    // The attribute holds JSON with HTML escapes, so it must be unescaped before parsing. A parse
    // failure still ends the search, since the callback returns a position either way.
    if (auto j = json::parse(html::unescape(s.substr(v, end - v)))) out = std::move(*j);
    return end;
  });
  return out;
}

}  // namespace

// Works in a fixed order: find the form, collect the hidden inputs, cut the content into groups,
// then read each group. The hidden inputs come first because _group checks names against them. On
// the early returns ok keeps its initial value.
LotForm lot_form(std::string_view s, std::string_view base) {
  LotForm form;
  const Link open("<form action=\"", base, "/lots/offerSave\"");
  size_t p = first_at(s, open.anchor, [&](size_t a) { return open.after(s, a); });
  if (p == npos) return form;
  size_t gt = s.find('>', open.after(s, p));
  if (gt == npos) return form;
  size_t end = s.find("</form>", gt + 1);
  if (end == npos) return form;
  sv c = s.substr(gt + 1, end - gt - 1);
  // From here ok says only that the form's bounds were found; it does not promise any fields.
  form.ok = true;

  constexpr sv kHidden = "<input type=\"hidden\" name=\"";
  each_at(c, kHidden, [&](size_t h) {
    size_t n = h + kHidden.size();
    size_t q = c.find('"', n);
    if (q == npos) return STOP;
    // The value attribute must directly follow the name; an input written otherwise is skipped.
    // The match starts on the name's closing quote, which is why the literal begins with one.
    size_t v = after(c, q, "\" value=\"");
    if (v == npos) return npos;
    size_t e = c.find('"', v);
    if (e == npos) return STOP;
    form.hidden.set(std::string(c.substr(n, q - n)), html::unescape(c.substr(v, e - v)));
    return e + 1;
  });

  // Group starts and the places that end a group, in content order.
  struct Mark {
    size_t at;
    bool start;
  };
  std::vector<Mark> marks;
  constexpr sv kDiv = "<div class=\"";
  // Stepping by one character finds nested divs as well, so a group inside another ends the outer
  // one at that point.
  for (size_t d = c.find(kDiv); d != npos; d = c.find(kDiv, d + 1)) {
    size_t k = d + kDiv.size();
    if (at(c, k, "form-group")) marks.push_back({d, true});
    else if (at(c, k, "lot-fields") || at(c, k, "auto-delivery-box") || at(c, k, "margin-top\">")) marks.push_back({d, false});
  }
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].start) continue;
    size_t start = marks[i].at;
    // A group runs to the next mark of either kind, or to the end of the form. With a start at
    // 100, an end mark at 300, a start at 500 and 700 characters in all, the groups are 100 to 300
    // and 500 to 700, and the text between is not read.
    size_t stop = i + 1 < marks.size() ? marks[i + 1].at : c.size();
    sv g = c.substr(start, stop - start);
    size_t cls = kDiv.size() + 10;  // after "form-group"
    size_t q = g.find('"', cls);
    sv class_rest = g.substr(cls, (q == npos ? g.size() : q) - cls);
    Attrs group_attrs;
    if (q != npos) {
      size_t tag_end = g.find('>', q + 1);
      group_attrs = _attrs(g.substr(q + 1, (tag_end == npos ? g.size() : tag_end) - q - 1));
    }
    _group(g, class_rest, group_attrs, form.hidden, taken, form.fields);
  }
  // Searches the whole page, not just the form's content.
  form.conditions = _conditions(s);
  return form;
}

}  // namespace zf::funpay::parse
