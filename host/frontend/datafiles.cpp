// Data-set names of a program -> CSV files.  A name leads to a file in one
// directory the user chose (the program's directory for inputs, the output
// directory for outputs) and never out of it: only plain file names are
// taken, and a path is used only where the user typed it on the command line.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "frontend.h"

namespace ombfront {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool endswith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && lower(s.substr(s.size() - tail.size())) == tail;
}

// Whether c may stand in a data-set name: a letter, digit, '_', '-' or
// '.'; a quoted name, a file name as written, may also hold blanks.
bool namechar(char c, bool quoted) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-' || c == '.' || (quoted && c == ' ');
}

// A name of such characters, not starting with '.' or '-': no directory
// part, no parent, nothing a file system reads specially.
bool plainname(const std::string& name, bool quoted) {
  if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '-') return false;
  for (char c : name)
    if (!namechar(c, quoted)) return false;
  return true;
}

bool regularfile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a path that is no regular file is, for the message: "is a
// directory", "does not exist", ...
std::string notafile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "does not exist";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a data file";
  if (S_ISCHR(st.st_mode)) return "is a character device, not a data file";
  if (S_ISBLK(st.st_mode)) return "is a block device, not a data file";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a data file";
  if (S_ISSOCK(st.st_mode)) return "is a socket, not a data file";
  return "is not a regular file";
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
// Why `name` is no plain file name (plainname false), for the message.
std::string notplain(const std::string& name, bool quoted) {
  const char* kMust = "a data-set name must be a plain file name ";
  if (name.empty()) return std::string(kMust) + "(it is empty)";
  if (name.find('/') != std::string::npos) return std::string(kMust) + "(no directory)";
  if (name.size() > 200) return std::string(kMust) + "(200 characters at most)";
  if (name[0] == '.' || name[0] == '-') return std::string(kMust) + "(not starting with '.' or '-')";
  std::string what;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (namechar(c, quoted)) continue;
    char shown[8];
    if (u > 0x20 && u < 0x7F) std::snprintf(shown, sizeof shown, "'%c'", c);
    else std::snprintf(shown, sizeof shown, "\\x%02X", u);
    what = c == ' ' ? "a blank" : shown;
    break;
  }
  return std::string(kMust) + (quoted ? "(letters, digits, blanks, '_', '-' and '.'; not " : "(letters, digits, '_', '-' and '.'; not ") + what + ")";
}

// The --data option that gives a data set's file, as a shell takes it: the
// name as the program writes it (names match whatever their case), in
// single quotes when it holds anything but letters, digits and "_-.".
std::string datahint(const std::string& name) {
  const std::string arg = name + "=PATH";
  bool plain = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    plain = plain && (std::isalnum(u) || c == '_' || c == '-' || c == '.');
  }
  if (plain) return "--data " + arg;
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "--data " + quoted + "'";
}

std::string join(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.back() == '/' ? dir + file : dir + "/" + file;
}

std::string where(const DataRef& ref) {
  return std::to_string(ref.line) + ":" + std::to_string(ref.column) + ": " + rolename(ref.role) +
         "=" + (ref.quoted ? "'" + ref.name + "'" : ref.name) + ": ";
}

// The command line's path for this name, or null.
const std::string* given(const DataRef& ref, const DataPlaces& places) {
  auto it = places.given.find(upper(ref.name));
  return it != places.given.end() ? &it->second : nullptr;
}

}  // namespace

std::string resolveinput(const DataRef& ref, const DataPlaces& places, std::string* error) {
  if (!places.produced.empty()) {
    std::string ignored;
    const std::string written = resolveoutput(ref, places, &ignored);
    if (!written.empty() && places.produced.count(written) != 0) return written;
  }
  if (const std::string* path = given(ref, places)) {
    if (!regularfile(*path)) {
      *error = where(ref) + "the file " + *path + " given with --data " + notafile(*path);
      return {};
    }
    return *path;
  }
  if (!plainname(ref.name, ref.quoted)) {
    *error = where(ref) + notplain(ref.name, ref.quoted) + "; give a path with " + datahint(ref.name);
    return {};
  }
  std::vector<std::string> tries;
  // A name that ends in .csv is the file name itself, as an output's is.
  const std::string ext = endswith(ref.name, ".csv") ? "" : ".csv";
  if (ref.quoted) {
    tries.push_back(ref.name + ext);
  } else {
    tries.push_back(lower(ref.name) + ext);
    tries.push_back(ref.name + ext);
  }
  for (const std::string& t : tries) {
    const std::string path = join(places.programdir, t);
    if (regularfile(path)) return path;
  }
  for (const std::string& t : tries) {
    const std::string path = join(places.programdir, t);
    if (exists(path)) {
      *error = where(ref) + path + " " + notafile(path) + " (give a path with " + datahint(ref.name) + ")";
      return {};
    }
  }
  *error = where(ref) + "no file " + join(places.programdir, tries[0]) + " (give a path with " +
           datahint(ref.name) + ")";
  return {};
}

std::string resolveoutput(const DataRef& ref, const DataPlaces& places, std::string* error) {
  if (const std::string* path = given(ref, places)) return *path;
  if (!plainname(ref.name, ref.quoted)) {
    *error = where(ref) + notplain(ref.name, ref.quoted) + "; give a path with " + datahint(ref.name);
    return {};
  }
  std::string file = ref.quoted ? ref.name : lower(ref.name);
  if (!endswith(file, ".csv")) file += ".csv";
  return join(places.outdir, file);
}

}  // namespace ombfront
