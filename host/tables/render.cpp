// Renderers of the table sibling: aligned text for the terminal, CSV, JSON
// and HTML.  Each is a pure function of the channel's tables.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <set>
#include <string>

#include "tablesimpl.h"
#include "utf8.h"

namespace ombhost {
namespace {

using tables::Cell;
using tables::Channel;
using tables::Column;
using tables::Table;

constexpr uint64_t kMissingTop = 0xFFFF000000000000u;
constexpr unsigned kStandardCode = 0xD1;
constexpr unsigned kUnderscoreCode = 0xD2;
constexpr unsigned kLetterACode = 0xBE;  // B 0xBD ... Z 0xA5

// The widest line of a text table, in characters (a single column wider
// than this still prints whole).
constexpr size_t kTextPageWidth = 100;
// The narrowest a column of texts is made to fit the page.
constexpr size_t kTextWrapWidth = 20;

bool ismissing(double v) { return (std::bit_cast<uint64_t>(v) & kMissingTop) == kMissingTop; }

std::string missingtext(double v) {
  const unsigned code = static_cast<unsigned>((std::bit_cast<uint64_t>(v) >> 40) & 0xFF);
  if (code == kUnderscoreCode) return "._";
  if (code <= kLetterACode && code >= kLetterACode - 25) return std::string(".") + static_cast<char>('A' + (kLetterACode - code));
  (void)kStandardCode;
  return ".";
}

// Shortest text that reads back as the same double.
std::string roundtrip(double v) {
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, result.ptr);
}

bool numeric(int32_t type) { return type == omb::kOutInt32 || type == omb::kOutDouble; }

// A column of p-values: Probt, ProbChiSq, ProbF, ..., PValue.
bool pvaluecolumn(const Column& column) {
  const std::string& n = column.name;
  if (n.size() > 4 && n.compare(0, 4, "Prob") == 0) return true;
  std::string lower;
  for (char ch : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower == "pvalue";
}

// A number a machine reads: no text where a number stands, so a missing
// value (any code) and a non-finite number are none.
bool machinenumber(const Cell& cell) {
  return cell.type != omb::kOutDouble || (!ismissing(cell.number) && std::isfinite(cell.number));
}

// A cell as text and HTML show it.
std::string celltext(const Cell& cell, const Column& column) {
  if (!cell.set) return "";
  switch (cell.type) {
    case omb::kOutInt32: return std::to_string(cell.integer);
    case omb::kOutDouble:
      if (pvaluecolumn(column)) return tablesformatpvalue(cell.number);
      return tablesformatdouble(cell.number, cell.digits > 0 ? cell.digits : column.word);
    default: return cell.text;
  }
}

// A cell as CSV writes it: every digit of a double; missing: empty, or with
// `codes` the code (".", ".B", "._", ...; the channel's own listing).
std::string machinetext(const Cell& cell, bool codes) {
  if (!cell.set) return "";
  if (!machinenumber(cell)) return codes ? tablesformatdouble(cell.number, tables::kDefaultDigits) : "";
  switch (cell.type) {
    case omb::kOutInt32: return std::to_string(cell.integer);
    case omb::kOutDouble: return roundtrip(cell.number);
    default: return cell.text;
  }
}

// A column's heading: its label, or its name when it has none, when it is
// one of the table's column group, or when any other column of the table,
// before it or after it, shows the same label: columns labelled alike are
// told apart by their names, the first of them as much as the others.  A
// table with a column group (the parameters of CollinDiagnostics, the solved
// variables of a SOLVE table) declares the group's columns last, all with one
// label that says what they are; the name says which one each is, so a group
// of one column shows its name too.
std::string header(const Column& column) {
  if (column.label.empty()) return column.name;
  const Table* t = column.table;
  if (t == nullptr) return column.label;
  const auto shown = [](const Column& c) -> const std::string& { return c.label.empty() ? c.name : c.label; };
  if (!t->columngroup.empty() && !t->columns.empty()) {
    bool ingroup = true;
    for (size_t j = column.index + 1; j < t->columns.size() && ingroup; ++j)
      ingroup = t->columns[j]->label == column.label;
    if (ingroup && column.index < t->columns.size() && t->columns[column.index].get() == &column) return column.name;
  }
  for (const auto& other : t->columns)
    if (other.get() != &column && shown(*other) == column.label) return column.name;
  return column.label;
}

// Display width in characters of UTF-8 text (continuation bytes not counted).
size_t displaywidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

std::string padded(const std::string& s, size_t width, bool right) {
  const size_t w = displaywidth(s);
  if (w >= width) return s;
  return right ? std::string(width - w, ' ') + s : s + std::string(width - w, ' ');
}

void rtrim(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// The BY values of a table's group, when the run has BY variables and the
// table belongs to a group (empty otherwise).
const std::vector<std::string>* byvalues(const TableRunInfo& run, const Table& t) {
  if (run.byvars.empty() || t.number < 0 || static_cast<size_t>(t.number) >= run.byvalues.size()) return nullptr;
  return &run.byvalues[static_cast<size_t>(t.number)];
}

// "NAME=value NAME=value" of a group.
std::string bylabel(const TableRunInfo& run, const std::vector<std::string>& values) {
  std::string label;
  for (size_t b = 0; b < run.byvars.size() && b < values.size(); ++b)
    label += (b > 0 ? " " : "") + run.byvars[b] + "=" + values[b];
  return label;
}

// ---- text ---------------------------------------------------------------------
// The columns of each panel of a text table.  A table whose columns fit in
// kTextPageWidth characters is one panel; a wider one is cut, between
// columns, into panels that each fit, printed one under another, and when
// its first column holds texts (the names of its rows, such as the
// equations) that column starts every panel, so that each row of a panel
// can be told by its name.  A single column wider than the page is a panel
// of its own.
std::vector<std::vector<size_t>> textpanels(const Table& t, const std::vector<size_t>& widths) {
  const size_t n = widths.size();
  size_t total = 0;
  for (size_t j = 0; j < n; ++j) total += widths[j] + (j > 0 ? 2 : 0);
  std::vector<std::vector<size_t>> panels;
  if (total <= kTextPageWidth || n < 2) {
    panels.emplace_back();
    for (size_t j = 0; j < n; ++j) panels.back().push_back(j);
    return panels;
  }
  const int32_t firsttype = t.columns[0]->type;
  const bool keyed = !numeric(firsttype) && firsttype != kTableMixed && widths[0] + 2 < kTextPageWidth / 2;
  const size_t lead = keyed ? 1 : 0;
  std::vector<size_t> panel;
  size_t used = 0;
  auto start = [&] {
    panel.clear();
    used = 0;
    if (keyed) {
      panel.push_back(0);
      used = widths[0];
    }
  };
  start();
  for (size_t j = lead; j < n; ++j) {
    const size_t add = widths[j] + (panel.empty() ? 0 : 2);
    if (used + add > kTextPageWidth && panel.size() > lead) {
      panels.push_back(panel);
      start();
    }
    used += widths[j] + (panel.empty() ? 0 : 2);
    panel.push_back(j);
  }
  if (panel.size() > lead) panels.push_back(panel);
  return panels;
}

// A text broken between words into lines of at most `width` characters (a
// word longer than that stands whole on a line of its own).
std::vector<std::string> wraptext(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::string current;
  size_t at = 0;
  while (at < text.size()) {
    const size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(begin, end - begin);
    if (!current.empty() && displaywidth(current) + 1 + displaywidth(word) > width) {
      lines.push_back(current);
      current.clear();
    }
    current += (current.empty() ? "" : " ") + word;
    at = end;
  }
  if (!current.empty() || lines.empty()) lines.push_back(current);
  return lines;
}

// Whether the table only gathers the tables attached to it (a SOLVE's
// solution, whose rows are its solve jobs' tables): rows of none of its own,
// and tables attached that have its columns.
bool gathers(const Table& t) {
  if (!t.rows.empty() || t.attached.empty()) return false;
  for (const Table* a : t.attached) {
    if (a->columns.size() != t.columns.size()) return false;
    for (size_t j = 0; j < t.columns.size(); ++j)
      if (a->columns[j]->type != t.columns[j]->type || header(*a->columns[j]) != header(*t.columns[j])) return false;
  }
  return true;
}

// `rows`: the rows shown (the table's own when null).
void rendertext(const Table& t, std::string& out, const std::vector<std::vector<Cell>>* rows = nullptr) {
  const std::vector<std::vector<Cell>>& shownrows = rows != nullptr ? *rows : t.rows;
  if (!out.empty()) out += "\n";
  out += tablestitle(t.path, t.title) + "\n";
  if (t.incomplete) out += "(incomplete: made after a fit that did not converge, or after the run was stopped)\n";
  const size_t n = t.columns.size();
  if (n == 0) return;
  std::vector<size_t> widths(n);
  for (size_t j = 0; j < n; ++j) widths[j] = displaywidth(header(*t.columns[j]));
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : shownrows) {
    std::vector<std::string> texts(n);
    for (size_t j = 0; j < n; ++j) {
      texts[j] = j < row.size() ? celltext(row[j], *t.columns[j]) : "";
      widths[j] = std::max(widths[j], displaywidth(texts[j]));
    }
    cells.push_back(std::move(texts));
  }
  const std::vector<std::vector<size_t>> panels = textpanels(t, widths);
  // A panel still wider than the page whose last column holds texts (a list
  // of names) narrows that column to the room left, at least kTextWrapWidth,
  // and breaks its cells between words onto lines of their own.
  std::vector<bool> wrapped(n, false);
  for (const std::vector<size_t>& panel : panels) {
    size_t total = 0;
    for (size_t k = 0; k < panel.size(); ++k) total += widths[panel[k]] + (k > 0 ? 2 : 0);
    const size_t last = panel.back();
    const int32_t type = t.columns[last]->type;
    if (total <= kTextPageWidth || numeric(type) || type == kTableMixed) continue;
    const size_t rest = total - widths[last];
    if (rest + kTextWrapWidth > kTextPageWidth) continue;
    widths[last] = std::max(kTextPageWidth - rest, displaywidth(header(*t.columns[last])));
    wrapped[last] = true;
  }
  // Numbers right, texts left (a column of mixed cells: each by its own type).
  auto line = [&](const std::vector<size_t>& panel, const std::vector<std::string>& texts,
                  const std::vector<Cell>* row) {
    std::vector<std::vector<std::string>> pieces(panel.size());
    size_t lines = 1;
    for (size_t k = 0; k < panel.size(); ++k) {
      const size_t j = panel[k];
      pieces[k] = wrapped[j] ? wraptext(texts[j], widths[j]) : std::vector<std::string>{texts[j]};
      lines = std::max(lines, pieces[k].size());
    }
    for (size_t l = 0; l < lines; ++l) {
      std::string s;
      for (size_t k = 0; k < panel.size(); ++k) {
        const size_t j = panel[k];
        if (k > 0) s += "  ";
        bool right = numeric(t.columns[j]->type);
        if (t.columns[j]->type == kTableMixed) right = row != nullptr && j < row->size() && numeric((*row)[j].type);
        s += padded(l < pieces[k].size() ? pieces[k][l] : std::string(), widths[j], right);
      }
      rtrim(s);
      out += s + "\n";
    }
  };
  std::vector<std::string> heads(n);
  std::vector<std::string> rules(n);
  for (size_t j = 0; j < n; ++j) {
    heads[j] = header(*t.columns[j]);
    rules[j] = std::string(widths[j], '-');
  }
  for (size_t p = 0; p < panels.size(); ++p) {
    if (p > 0) out += "\n";
    line(panels[p], heads, nullptr);
    line(panels[p], rules, nullptr);
    for (size_t i = 0; i < cells.size(); ++i) line(panels[p], cells[i], &shownrows[i]);
  }
}

// ---- CSV ----------------------------------------------------------------------
std::string csvfield(const std::string& s) {
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos || (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return s;
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + "\"";
}

std::string jsonstring(const std::string& s);

// A BY value: a number of a numeric BY variable as a number, its missing
// values ("", ".", ".A" ...) null; a text as written.
std::string jsonbyvalue(const std::string& value, bool isnumber) {
  if (!isnumber) return jsonstring(value);
  double x = 0;
  const char* begin = value.data();
  const auto result = std::from_chars(begin, begin + value.size(), x);
  if (value.empty() || result.ec != std::errc() || result.ptr != begin + value.size() || !std::isfinite(x))
    return "null";
  return roundtrip(x);
}

// A table as one CSV file: a header row of column names (the BY variables'
// first in a BY group), then the rows.
std::string csvtable(const Table& t, const TableRunInfo& run, bool codes) {
  std::string out;
  const std::vector<std::string>* by = byvalues(run, t);
  const size_t n = t.columns.size();
  std::string prefix;
  if (by != nullptr) {
    for (size_t b = 0; b < run.byvars.size(); ++b) {
      out += csvfield(run.byvars[b]) + ",";
      // a numeric BY variable's missing value is an empty cell too
      const std::string value = b < by->size() ? (*by)[b] : std::string();
      const bool number = b < run.bynumeric.size() && run.bynumeric[b];
      prefix += csvfield(number && jsonbyvalue(value, true) == "null" ? std::string() : value) + ",";
    }
  }
  for (size_t j = 0; j < n; ++j) {
    if (j > 0) out += ',';
    out += csvfield(t.columns[j]->name);
  }
  out += "\n";
  for (const auto& row : t.rows) {
    out += prefix;
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) out += ',';
      out += csvfield(j < row.size() ? machinetext(row[j], codes) : "");
    }
    out += "\n";
  }
  return out;
}

// A file-name part: letters, digits, '-' and '_' kept, anything else '_'.
std::string filepart(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) out += std::isalnum(ch) != 0 || ch == '-' || ch == '_' ? static_cast<char>(ch) : '_';
  return out;
}

// ---- JSON ---------------------------------------------------------------------

// A JSON string: a byte that is no part of a UTF-8 character (a data cell
// may hold one) is written as the text \xHH, as messages show it, so the
// document stays valid UTF-8.
std::string jsonstring(const std::string& s) {
  std::string q = "\"";
  for (size_t k = 0; k < s.size(); ++k) {
    const auto ch = static_cast<unsigned char>(s[k]);
    if (ch >= 0x80) {
      if (const size_t n = ombhost::utf8length(s, k, s.size()); n > 0) {
        q.append(s, k, n);
        k += n - 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\\\x%02X", ch);
        q += buf;
      }
      continue;
    }
    switch (ch) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", ch);
          q += buf;
        } else {
          q += static_cast<char>(ch);
        }
    }
  }
  return q + "\"";
}

// Missing values and non-finite numbers are null.
std::string jsoncell(const Cell& cell) {
  if (!cell.set || !machinenumber(cell)) return "null";
  if (cell.type == omb::kOutInt32) return std::to_string(cell.integer);
  if (cell.type == omb::kOutDouble) return roundtrip(cell.number);
  return jsonstring(cell.text);
}

const char* typename_(int32_t type) {
  switch (type) {
    case omb::kOutInt32: return "integer";
    case omb::kOutDouble: return "double";
    case kTableMixed: return "mixed";
    default: return "text";
  }
}

// The quoted keys of a table's row objects: the column names, a name that
// an earlier column of the table already has made unique by a suffix
// ("_2", "_3", ...), since one object cannot hold a key twice.
std::vector<std::string> rowkeys(const Table& t) {
  std::vector<std::string> names;
  std::vector<std::string> keys;
  for (const auto& column : t.columns) {
    std::string name = column->name;
    for (int k = 2; std::find(names.begin(), names.end(), name) != names.end(); ++k)
      name = column->name + "_" + std::to_string(k);
    names.push_back(name);
    keys.push_back(jsonstring(name));
  }
  return keys;
}

// A table's path as a reader is given it: its parts one blank apart (a
// table of no stage has none between its name and its group).
std::string pathshown(const std::string& path) {
  std::string out;
  for (char c : path)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out.push_back(c);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void renderjson(const Table& t, const TableRunInfo& run, std::string& out, bool first) {
  if (!first) out += ",\n";
  const tables::PathParts parts = tables::splitpath(t.path);
  out += "{\"name\":" + jsonstring(parts.name);
  out += ",\"stage\":" + (parts.stage.empty() ? std::string("null") : jsonstring(parts.stage));
  out += ",\"group\":" + std::to_string(t.number);
  out += ",\"path\":" + jsonstring(pathshown(t.path));
  out += ",\"title\":" + jsonstring(tablestitle(t.path, t.title));
  out += ",\"by\":";
  if (const std::vector<std::string>* by = byvalues(run, t); by != nullptr) {
    out += "{";
    for (size_t b = 0; b < run.byvars.size(); ++b) {
      if (b > 0) out += ',';
      out += jsonstring(run.byvars[b]) + ":" +
             jsonbyvalue(b < by->size() ? (*by)[b] : std::string(), b < run.bynumeric.size() && run.bynumeric[b]);
    }
    out += "}";
  } else {
    out += "null";
  }
  out += std::string(",\"incomplete\":") + (t.incomplete ? "true" : "false");
  out += ",\"columns\":[";
  for (size_t j = 0; j < t.columns.size(); ++j) {
    const Column& c = *t.columns[j];
    if (j > 0) out += ',';
    out += "{\"name\":";
    out += jsonstring(c.name);
    out += ",\"label\":";
    out += jsonstring(c.label);
    out += ",\"type\":\"";
    out += typename_(c.type);
    out += "\"}";
  }
  // Each row is an object keyed by column name, so that a data-frame reader
  // turns the list of rows into a frame in one call; the column list above
  // keeps the order, labels and types.
  const std::vector<std::string> keys = rowkeys(t);
  out += "],\"rows\":[";
  for (size_t i = 0; i < t.rows.size(); ++i) {
    out += i > 0 ? ",{" : "{";
    for (size_t j = 0; j < t.columns.size(); ++j) {
      if (j > 0) out += ',';
      out += keys[j] + ":";
      out += j < t.rows[i].size() ? jsoncell(t.rows[i][j]) : std::string("null");
    }
    out += "}";
  }
  out += "]}";
}

// ---- HTML ---------------------------------------------------------------------
std::string html(const std::string& s) {
  std::string e;
  for (char ch : s) {
    switch (ch) {
      case '&': e += "&amp;"; break;
      case '<': e += "&lt;"; break;
      case '>': e += "&gt;"; break;
      case '"': e += "&quot;"; break;
      default: e += ch;
    }
  }
  return e;
}

void renderhtml(const Table& t, std::string& out) {
  out += "<table data-path=\"" + html(t.path) + "\">\n";
  out += "<caption>" + html(tablestitle(t.path, t.title));
  if (t.incomplete) out += " (incomplete)";
  out += "</caption>\n<thead><tr>";
  for (const auto& c : t.columns) out += "<th>" + html(header(*c)) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : t.rows) {
    out += "<tr>";
    for (size_t j = 0; j < t.columns.size(); ++j) {
      const Column& c = *t.columns[j];
      const bool number = c.type == kTableMixed ? j < row.size() && numeric(row[j].type) : numeric(c.type);
      out += number ? "<td class=\"num\">" : "<td>";
      out += html(j < row.size() ? celltext(row[j], c) : "") + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n";
}

}  // namespace

std::string tablesformatdouble(double value, int digits) {
  if (ismissing(value)) return missingtext(value);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
  if (digits <= 0) digits = tables::kDefaultDigits;
  if (value == 0.0) return "0";  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", std::min(digits, 17), value);
  return buf;
}

std::string tablesformatpvalue(double value) {
  if (ismissing(value) || !std::isfinite(value)) return tablesformatdouble(value, tables::kDefaultDigits);
  if (value < 1e-4) return "<.0001";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return buf;
}

namespace {

// Titles of the tables that come without one, by internal name.
const char* knowntitle(const std::string& name) {
  static const std::pair<const char*, const char*> kTitles[] = {
      {"ConvergenceStatus", "Convergence Status"},
      {"ResidSummary", "Residual Summary"},
      {"ParameterEstimates", "Parameter Estimates"},
      {"TestResults", "Test Results"},
      {"IterHistory", "Iteration History"},
      {"CollinDiagnostics", "Collinearity Diagnostics"},
      {"MinSummary", "Minimization Summary"},
      {"ConvCrit", "Convergence Criteria"},
      {"VEXOConvCrit", "Convergence Criteria"},
      {"EstSummaryStats", "Observations and Objective"},
      {"EstSummaryMiss", "Observations and Objective"},
      {"RangeInfo", "Range of the Data Read"},
      {"WgtVar", "Weight Variables"},
      {"LagLength", "Lag Length"},
  };
  for (const auto& [known, title] : kTitles)
    if (name == known) return title;
  return nullptr;
}

// "SolvePrintBlock" -> "Solve Print Block".
std::string words(const std::string& name) {
  std::string out;
  for (size_t k = 0; k < name.size(); ++k) {
    const auto ch = static_cast<unsigned char>(name[k]);
    const bool upper = std::isupper(ch) != 0;
    const bool nextlower = k + 1 < name.size() && std::islower(static_cast<unsigned char>(name[k + 1])) != 0;
    const bool prevlower = k > 0 && std::islower(static_cast<unsigned char>(name[k - 1])) != 0;
    if (k > 0 && upper && (prevlower || nextlower) && out.back() != ' ') out += ' ';
    out += static_cast<char>(ch);
  }
  return out;
}

}  // namespace

std::string tablestitle(const std::string& path, const std::string& title) {
  const tables::PathParts parts = tables::splitpath(path);
  std::string base = title;
  if (base.empty()) {
    const size_t digits = parts.name.find_last_not_of("0123456789") + 1;
    if (parts.name.compare(0, digits, "TermEstimates") == 0 && digits < parts.name.size()) {
      // TermEstimates0 holds the results of the first ESTIMATE statement.
      base = "ESTIMATE Statement " + std::to_string(std::strtoll(parts.name.c_str() + digits, nullptr, 10) + 1);
    } else if (const char* known = knowntitle(parts.name); known != nullptr) {
      base = known;
    } else {
      base = words(parts.name);
    }
  }
  // A title that names the stage as a word of its own keeps its form; a word
  // that only contains it ("Profile-Likelihood" for the stage Likelihood)
  // does not name it.
  auto namesstage = [&] {
    for (size_t at = base.find(parts.stage); at != std::string::npos; at = base.find(parts.stage, at + 1)) {
      const size_t end = at + parts.stage.size();
      if ((at == 0 || base[at - 1] == ' ') && (end == base.size() || base[end] == ' ')) return true;
    }
    return false;
  };
  if (parts.stage.empty() || namesstage()) return base;
  if (parts.stage.find_first_not_of("0123456789") == std::string::npos) return base + " " + parts.stage;
  return parts.stage + " " + base;
}

namespace tables {

std::string csvindexheader() { return "file,run,statement,line,table,stage,group,by,title\n"; }

std::vector<CsvFile> csvfiles(const Channel& channel, bool codes) {
  auto* mutable_channel = const_cast<Channel*>(&channel);
  std::lock_guard<std::mutex> lock(mutable_channel->mutex);
  const TableRunInfo run = runinfo();
  const std::string program = run.program.empty() ? std::string("tables") : filepart(run.program);
  std::vector<CsvFile> files;
  std::vector<std::string> used;
  for (const Table* t : ordered(channel)) {
    const PathParts parts = splitpath(t->path);
    std::string name = program + "-" + std::to_string(run.number) + "-" + filepart(parts.name);
    if (!parts.stage.empty()) name += "-" + filepart(parts.stage);
    if (!run.byvars.empty() && t->number >= 0) name += "-g" + std::to_string(t->number);
    std::string unique = name;
    for (int k = 2; std::find(used.begin(), used.end(), unique) != used.end(); ++k) unique = name + "-" + std::to_string(k);
    used.push_back(unique);
    CsvFile file;
    file.name = unique + ".csv";
    file.path = t->path;
    file.content = csvtable(*t, run, codes);
    const std::vector<std::string>* by = byvalues(run, *t);
    file.indexrow = csvfield(file.name) + "," + std::to_string(run.number) + "," + csvfield(run.statement) + "," +
                    std::to_string(run.line) + "," + csvfield(parts.name) + "," + csvfield(parts.stage) + "," +
                    std::to_string(t->number) + "," + csvfield(by != nullptr ? bylabel(run, *by) : std::string()) +
                    "," + csvfield(tablestitle(t->path, t->title)) + "\n";
    files.push_back(std::move(file));
  }
  return files;
}

std::string documenthead(TableFormat format, const std::string& program) {
  switch (format) {
    case TableFormat::kJson: return "{\"program\":" + jsonstring(program) + ",\"runs\":[\n";
    case TableFormat::kCsv: return csvindexheader();
    case TableFormat::kHtml:
      return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
             html(program) + " - ombrix results</title>\n<style>\n"
             "body { font-family: sans-serif; margin: 1.5em; }\n"
             "table { border-collapse: collapse; margin: 0 0 1.5em 0; }\n"
             "caption { font-weight: bold; text-align: left; padding: 0.3em 0; white-space: nowrap; }\n"
             "th, td { border: 1px solid #bbb; padding: 0.15em 0.6em; }\n"
             "th { background: #eee; }\n"
             "td.num { text-align: right; font-variant-numeric: tabular-nums; }\n"
             "</style>\n</head>\n<body>\n<h1>" + html(program) + "</h1>\n";
    case TableFormat::kText: return "";
  }
  return "";
}

std::string documenttail(TableFormat format) {
  switch (format) {
    case TableFormat::kJson: return "]}\n";
    case TableFormat::kHtml: return "</body>\n</html>\n";
    default: return "";
  }
}

}  // namespace tables

std::string tablesrender(const omb::ZvTableChannel* handle, TableFormat format) {
  if (handle == nullptr) return "";
  const auto* channel = static_cast<const Channel*>(handle);
  if (format == TableFormat::kCsv) {
    // Every table file under its path name, a blank line between two; a
    // missing value by its code.
    std::string out;
    for (const tables::CsvFile& file : tables::csvfiles(*channel, true)) {
      if (!out.empty()) out += "\n";
      out += file.path + "\n" + file.content;
    }
    return out;
  }
  auto* mutable_channel = const_cast<Channel*>(channel);
  std::lock_guard<std::mutex> lock(mutable_channel->mutex);
  const std::vector<const Table*> list = tables::ordered(*channel);
  const TableRunInfo run = tables::runinfo();
  std::string out;
  if (format == TableFormat::kJson) {
    out = "{\"run\":" + std::to_string(run.number) + ",\"statement\":" + jsonstring(run.statement) +
          ",\"line\":" + std::to_string(run.line) + ",\"by\":[";
    for (size_t b = 0; b < run.byvars.size(); ++b) out += (b > 0 ? "," : "") + jsonstring(run.byvars[b]);
    out += "],\"tables\":[\n";
    for (size_t i = 0; i < list.size(); ++i) renderjson(*list[i], run, out, i == 0);
    out += "\n]}\n";
    return out;
  }
  // Each run's tables under a heading that names the run and its statement.
  if (run.number > 0 && !list.empty()) {
    const std::string heading = "Run " + std::to_string(run.number) + ": ";
    const std::string where = " statement at line " + std::to_string(run.line);
    if (format == TableFormat::kHtml) out += "<h2>" + heading + html(run.statement) + where + "</h2>\n";
    if (format == TableFormat::kText) out += heading + run.statement + where + "\n";
  }
  const std::function<std::string(int64_t)> heading = tables::groupheading();
  int64_t group = -1;
  std::set<const Table*> shownwithparent;  // text: rows shown under the table that gathers them
  for (const Table* t : list) {
    if (shownwithparent.count(t) != 0) continue;
    if (heading && t->number >= 0 && t->number != group) {
      group = t->number;
      if (const std::string h = heading(group); !h.empty()) {
        if (format == TableFormat::kText) out += "\n" + h + "\n";
        if (format == TableFormat::kHtml) out += "<h3>" + html(h) + "</h3>\n";
      }
    }
    switch (format) {
      case TableFormat::kText:
        if (gathers(*t)) {
          // one table of the gathered rows, under the gathering table's
          // title, not an empty table and then each of its parts
          std::vector<std::vector<Cell>> rows;
          for (const Table* a : t->attached) {
            rows.insert(rows.end(), a->rows.begin(), a->rows.end());
            shownwithparent.insert(a);
          }
          rendertext(*t, out, &rows);
        } else {
          rendertext(*t, out);
        }
        break;
      case TableFormat::kHtml: renderhtml(*t, out); break;
      default: break;
    }
  }
  return out;
}

}  // namespace ombhost
