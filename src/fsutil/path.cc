// Separator conversion, directory test and case-insensitive path resolution.
#include "fsutil/path.h"

#include <cstring>
#include <memory>
#include <string>

#include "rules/ascii.h"

// Rewrites the buffer in place and returns it: with sep '\\' every '/' becomes '\\', and with any
// other sep every '\\' becomes '/'.
char* convert_separators(char* path, char sep) {
  const char from = sep == '\\' ? '/' : '\\';
  const char to = sep == '\\' ? '\\' : '/';
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == from) *p = to;
  }
  return path;
}

// A path counts as a directory only when it can be listed, so a listing that fails for any reason
// reads as not a directory.
bool is_directory(FileSystem& fs, const char* path) { return fs.list(path) != nullptr; }

bool is_regular_file(FileSystem& fs, const char* path) { return fs.kind(path) == EntryKind::RegularFile; }

// Finds the on-disk spelling of a path one component at a time, ignoring ASCII case, then
// overwrites the path and returns it; on any failure it returns nullptr and leaves the buffer
// upper-cased.
char* resolve_path_nocase(FileSystem& fs, char* path, char sep) {
  std::size_t len = std::strlen(path);
  // A trailing separator is dropped so that it does not count as a component.
  if (len > 0 && path[len - 1] == sep) path[--len] = '\0';

  std::size_t components = 0;
  for (std::size_t i = 0; i < len; ++i) {
    path[i] = ascii_upper(path[i]);
    if (path[i] == sep) ++components;
  }
  // Each separator opens one component, the prefix's own included: "./A/B" has two, and "." has
  // none.
  if (components == 0) return nullptr;

  const bool from_parent = path[1] == '.';
  // Only "./" and "../" starts are accepted, so "../A" resolves from "..", while "/A" and "A/B"
  // are refused.
  if (path[0] != '.' || path[from_parent ? 2 : 1] != sep) return nullptr;

  // The resolved prefix never outgrows the path: each name found on disk has
  // the length of the component it matched.
  std::string resolved = from_parent ? ".." : ".";
  resolved.reserve(len);
  std::size_t pos = from_parent ? 3 : 2;

  for (std::size_t c = 0; c < components; ++c) {
    // Each component is looked up in a listing of the prefix resolved so far, so a missing or
    // unlistable directory ends the search.
    const std::unique_ptr<DirectoryListing> dir = fs.list(resolved.c_str());
    if (dir == nullptr) return nullptr;

    std::size_t end = pos;
    while (end < len && path[end] != sep) ++end;
    const std::string_view component(path + pos, end - pos);
    pos = end + 1;

    bool found = false;
    // The first listed name that matches wins; where names differ only in case, the listing's
    // order decides.
    while (const char* name = dir->next()) {
      if (equal_ignoring_ascii_case(name, component)) {
        resolved += sep;
        resolved += name;
        found = true;
        break;
      }
    }
    if (!found) return nullptr;
  }

  // The copy includes the terminating '\0'.
  std::memcpy(path, resolved.c_str(), resolved.size() + 1);
  return path;
}

// Puts the last name of src under dst: "./a/b.mp3" and "./x" give "./x/b.mp3", and an empty dst
// gives "/b.mp3".
std::string join_dir_and_name(std::string_view src, std::string_view dst) {
  // Only '/' separates: a '\\' in a name read from the disk is a letter of
  // that name.
  const std::size_t last = src.rfind('/');
  const std::string_view name = last == std::string_view::npos ? src : src.substr(last + 1);
  std::string joined(dst);
  if (dst.empty() || dst.back() != '/') joined += '/';
  joined += name;
  return joined;
}

std::string path_from_root(std::string_view target) {
  // A path that is neither absolute nor already starting "./" or "../" is read from the root:
  // "a/b" becomes "./a/b".
  if (target.starts_with("./") || target.starts_with("../") || target.starts_with("/")) return std::string(target);
  return "./" + std::string(target);
}

std::string_view directory_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "a.mp3" gives ".", "/a" gives "/", and "./x/y" gives "./x".
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

// "./" and then names, none empty, "." or "..": no way up or out by
// spelling alone. An absolute path fails at once.
bool spelled_inside(std::string_view path) {
  // "./" alone, a trailing slash, "./a/./b" and paths as long as the buffer are all refused.
  if (!path.starts_with("./") || path.size() >= kPathBufferSize) return false;
  std::string_view rest = path.substr(2);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

bool lies_inside_collection(FileSystem& fs, std::string_view path) {
  // Only the containing directory is checked for links, so the last name itself may be a link and
  // still pass.
  return spelled_inside(path) && fs.reached_without_links(std::string(directory_part(path)));
}

std::string entry_phrase(EntryType type, std::string_view path) {
  const char* what = "an entry";
  switch (type) {
    case EntryType::Directory:
      what = "the directory";
      break;
    case EntryType::Link:
      what = "the link";
      break;
    case EntryType::RegularFile:
      what = "the file";
      break;
    case EntryType::Other:
      what = "the special file";
      break;
    case EntryType::Missing:
      break;
  }
  // A Missing entry keeps the wording "an entry", so Link with "./a" gives "the link ./a".
  return std::string(what) + " " + std::string(path);
}
