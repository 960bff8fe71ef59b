// URL query strings: "a=1&b=x%20y" into name and value pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace lib::http {

// One query parameter, percent-decoded.
struct QueryParam {
  std::string name;
  std::string value;
};

// Splits `rawQuery` (the text after '?') at '&' into parameters in the order
// given. Each is "name=value", or "name" alone for an empty value; '+'
// stands for a space and %XX for a byte. Empty pieces ("a=1&&b=2") are
// skipped. A '%' not followed by two hex digits fails, naming the parameter
// as far as it could be read.
Result<std::vector<QueryParam>> parseQuery(std::string_view rawQuery);

}  // namespace lib::http
