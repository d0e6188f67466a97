// Renderers of the table sibling: aligned text for the terminal, CSV, JSON
// and HTML.  Each is a pure function of the channel's tables.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "tablesimpl.h"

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

// A cell as shown: `machine` keeps every digit of a double.
std::string celltext(const Cell& cell, const Column& column, bool machine) {
  if (!cell.set) return "";
  switch (cell.type) {
    case omb::kOutInt32: return std::to_string(cell.integer);
    case omb::kOutDouble:
      if (machine && !ismissing(cell.number) && std::isfinite(cell.number)) return roundtrip(cell.number);
      return tablesformatdouble(cell.number, column.word);
    default: return cell.text;
  }
}

// A column's heading: its label, or its name when it has none or when an
// earlier column of the table already shows the same label (two columns
// labelled alike would read as one repeated).
std::string header(const Column& column) {
  if (column.label.empty()) return column.name;
  const Table* t = column.table;
  for (size_t j = 0; t != nullptr && j < column.index && j < t->columns.size(); ++j) {
    const Column& earlier = *t->columns[j];
    if ((earlier.label.empty() ? earlier.name : earlier.label) == column.label) return column.name;
  }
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

// ---- text ---------------------------------------------------------------------
void rendertext(const Table& t, std::string& out) {
  if (!out.empty()) out += "\n";
  if (!t.title.empty()) out += t.title + "\n";
  out += t.path + "\n";
  if (t.incomplete) out += "(incomplete: the run was stopped while this table was made)\n";
  const size_t n = t.columns.size();
  if (n == 0) return;
  std::vector<size_t> widths(n);
  for (size_t j = 0; j < n; ++j) widths[j] = displaywidth(header(*t.columns[j]));
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : t.rows) {
    std::vector<std::string> texts(n);
    for (size_t j = 0; j < n; ++j) {
      texts[j] = j < row.size() ? celltext(row[j], *t.columns[j], false) : "";
      widths[j] = std::max(widths[j], displaywidth(texts[j]));
    }
    cells.push_back(std::move(texts));
  }
  auto line = [&](const std::vector<std::string>& texts) {
    std::string s;
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) s += "  ";
      s += padded(texts[j], widths[j], numeric(t.columns[j]->type));
    }
    rtrim(s);
    out += s + "\n";
  };
  std::vector<std::string> heads(n);
  std::vector<std::string> rules(n);
  for (size_t j = 0; j < n; ++j) {
    heads[j] = header(*t.columns[j]);
    rules[j] = std::string(widths[j], '-');
  }
  line(heads);
  line(rules);
  for (const auto& texts : cells) line(texts);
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

void rendercsv(const Table& t, std::string& out) {
  if (!out.empty()) out += "\n";
  out += csvfield(t.path) + "\n";
  const size_t n = t.columns.size();
  for (size_t j = 0; j < n; ++j) {
    if (j > 0) out += ',';
    out += csvfield(t.columns[j]->name);
  }
  out += "\n";
  for (const auto& row : t.rows) {
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) out += ',';
      out += csvfield(j < row.size() ? celltext(row[j], *t.columns[j], true) : "");
    }
    out += "\n";
  }
}

// ---- JSON ---------------------------------------------------------------------
std::string jsonstring(const std::string& s) {
  std::string q = "\"";
  for (unsigned char ch : s) {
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

std::string jsoncell(const Cell& cell, const Column& column) {
  if (!cell.set) return "null";
  if (cell.type == omb::kOutInt32) return std::to_string(cell.integer);
  if (cell.type == omb::kOutDouble) {
    // Missing values and non-finite numbers are not JSON numbers: strings.
    if (ismissing(cell.number) || !std::isfinite(cell.number)) return jsonstring(celltext(cell, column, true));
    return roundtrip(cell.number);
  }
  return jsonstring(cell.text);
}

const char* typename_(int32_t type) {
  switch (type) {
    case omb::kOutInt32: return "integer";
    case omb::kOutDouble: return "double";
    default: return "text";
  }
}

void renderjson(const Table& t, std::string& out, bool first) {
  if (!first) out += ",\n";
  out += "{\"path\":";
  out += jsonstring(t.path);
  out += ",\"title\":";
  out += t.title.empty() ? std::string("null") : jsonstring(t.title);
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
  out += "],\"rows\":[";
  for (size_t i = 0; i < t.rows.size(); ++i) {
    out += i > 0 ? ",[" : "[";
    for (size_t j = 0; j < t.columns.size(); ++j) {
      if (j > 0) out += ',';
      out += j < t.rows[i].size() ? jsoncell(t.rows[i][j], *t.columns[j]) : std::string("null");
    }
    out += "]";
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
  out += "<caption>" + html(t.title.empty() ? t.path : t.title);
  if (t.incomplete) out += " (incomplete)";
  out += "</caption>\n<thead><tr>";
  for (const auto& c : t.columns) out += "<th>" + html(header(*c)) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (const auto& row : t.rows) {
    out += "<tr>";
    for (size_t j = 0; j < t.columns.size(); ++j) {
      const Column& c = *t.columns[j];
      out += numeric(c.type) ? "<td class=\"num\">" : "<td>";
      out += html(j < row.size() ? celltext(row[j], c, false) : "") + "</td>";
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

std::string tablesrender(const omb::ZvTableChannel* handle, TableFormat format) {
  if (handle == nullptr) return "";
  const auto* channel = static_cast<const Channel*>(handle);
  auto* mutable_channel = const_cast<Channel*>(channel);
  std::lock_guard<std::mutex> lock(mutable_channel->mutex);
  const std::vector<const Table*> list = tables::ordered(*channel);
  std::string out;
  if (format == TableFormat::kJson) {
    out = "{\"tables\":[\n";
    for (size_t i = 0; i < list.size(); ++i) renderjson(*list[i], out, i == 0);
    out += "\n]}\n";
    return out;
  }
  const std::function<std::string(int64_t)> heading = tables::groupheading();
  int64_t group = -1;
  for (const Table* t : list) {
    if (heading && t->number >= 0 && t->number != group && format != TableFormat::kCsv) {
      group = t->number;
      if (const std::string h = heading(group); !h.empty()) {
        if (format == TableFormat::kText) out += "\n" + h + "\n";
        if (format == TableFormat::kHtml) out += "<h2>" + html(h) + "</h2>\n";
      }
    }
    switch (format) {
      case TableFormat::kText: rendertext(*t, out); break;
      case TableFormat::kCsv: rendercsv(*t, out); break;
      case TableFormat::kHtml: renderhtml(*t, out); break;
      case TableFormat::kJson: break;
    }
  }
  return out;
}

}  // namespace ombhost
