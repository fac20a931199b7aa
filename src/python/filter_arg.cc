/*
 * Turns the optional filter text of a query into a shared, parsed, immutable expression, reporting
 * a parse failure as ValueError with the parser's text.
 */
#include "src/python/binding.h"
#include "src/python/results.h"
#include "src/store/filter_parser.h"

namespace tarnwell::py {

bool ParseFilterArg(const std::optional<std::string>& text,
                    std::shared_ptr<const FilterExpr>* out) {
  if (!text) {
    out->reset();
    return true;
  }
  Expected<FilterExpr, FilterParseError> parsed = parse_filter(*text);
  if (!parsed.ok()) {
    RaiseValueError("Filter parse error: ", parsed.error().text());
    return false;
  }
  *out = std::make_shared<const FilterExpr>(std::move(*parsed));
  return true;
}

}  // namespace tarnwell::py
