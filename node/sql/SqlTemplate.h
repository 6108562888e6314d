// TemplateOf: a client's statement with its text literals taken out as parameters $1..$n, so that
// PostgreSQL may parse and plan the statement once per connection and bind the texts each time.
//
// Only a plain literal ('...', quotes doubled inside) that follows "=", "," or "(" becomes a
// parameter: there PostgreSQL infers the parameter's type from the same context that types the
// literal. Other literals stay in the template as they are. Statements with forms whose literals
// mean more than their text (E'', N'', U&'', typed literals glued to a word), dollar quotes,
// comments or NUL characters get no template and run as text.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ferrolin {

struct TSqlTemplate {
  std::string Text;                 // the statement with $1..$n in place of the literals
  std::vector<std::string> Values;  // the literals' texts, $1 first
};

// At most this many parameters, and this long a template; longer statements run as text.
constexpr std::size_t kMaxTemplateParameters = 100;
constexpr std::size_t kMaxTemplateSize = 8 * 1024;

std::optional<TSqlTemplate> TemplateOf(const std::string& sql);

}  // namespace ferrolin
