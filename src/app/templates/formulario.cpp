#include "app/templates/formulario.h"

#include "app/registry/attachments.h"
#include "app/core/private_files.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "platform/jinja/pytext.h"
#include "platform/util/crypto.h"
#include "platform/web/error.h"

namespace novatrio::formulario {

namespace fs = std::filesystem;
using platform::web::HttpError;

namespace {

std::string folded(std::string_view s) { return platform::jinja::py::lower(s); }

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && folded(s.substr(s.size() - suffix.size())) == suffix;
}

bool inside(const fs::path& real, const fs::path& root) {
  auto r = root.begin(), p = real.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == real.end() || *p != *r) return false;
  return true;
}

fs::path ensure_dir(const fs::path& dir) {
  create_private_directories(dir);
  return dir;
}

// A name no template uses, so that a half-written upload is never listed.
fs::path temp_in(const fs::path& dir) { return dir / (".upload-" + platform::util::token_hex(8) + ".tmp"); }

// Saves the upload beside its destination, then links it under the first
// free name: a link never replaces a file, so two uploads cannot collide.
// The temporary file is gone when this returns, whatever happened.
template <class NameFor>
std::string store_exclusive(const fs::path& dir, const SaveTo& save, NameFor name_for) {
  fs::path tmp = temp_in(dir);
  try {
    save(tmp);
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);  // the office's files: owner only
    for (int n = 0;; ++n) {
      std::string name = name_for(n);
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir / name, ec))) continue;
      fs::create_hard_link(tmp, dir / name, ec);
      if (ec == std::errc::file_exists) continue;
      if (ec) fs::rename(tmp, dir / name);  // a file system without links
      else fs::remove(tmp, ec);
      return name;
    }
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// The final component of a sent file name, without control characters.
std::string final_component(std::string_view sent) {
  std::size_t cut = sent.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  std::string out;
  for (char c : base)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

}  // namespace

fs::path library_dir(const config::AppSettings& settings) { return ensure_dir(settings.work_dir / "Formulario"); }

fs::path oneoff_path(const config::AppSettings& settings) { return settings.attachments_dir / "tmp_formulario"; }

fs::path oneoff_dir(const config::AppSettings& settings) { return ensure_dir(oneoff_path(settings)); }

std::vector<TemplateEntry> list_templates(const fs::path& library) {
  ensure_dir(library);
  fs::path root = fs::canonical(library);
  std::vector<TemplateEntry> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_directory(ec2) && it->path().filename() == kOutputFolder) {
      it.disable_recursion_pending();
      continue;
    }
    std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec2) || !format_of(name)) continue;
    // A link is listed only when what it names lies in the library.
    fs::path real = fs::canonical(it->path(), ec2);
    if (ec2 || !inside(real, root)) continue;
    TemplateEntry e;
    e.name = name;
    e.display_name = fs::path(name).stem().string();
    e.relpath = it->path().lexically_relative(root).generic_string();
    fs::path parent = fs::path(e.relpath).parent_path();
    e.folder = parent.generic_string();
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const TemplateEntry& a, const TemplateEntry& b) {
    std::string x = folded(a.relpath), y = folded(b.relpath);
    return x != y ? x < y : a.relpath < b.relpath;
  });
  return out;
}

Grouped group_templates(const std::vector<TemplateEntry>& entries) {
  std::map<std::string, std::vector<TemplateEntry>> by_folder;
  for (const auto& e : entries) by_folder[e.folder].push_back(e);
  Grouped out(by_folder.begin(), by_folder.end());
  auto ci_less = [](const std::string& a, const std::string& b) {
    std::string x = folded(a), y = folded(b);
    return x != y ? x < y : a < b;
  };
  for (auto& [folder, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [&](const TemplateEntry& a, const TemplateEntry& b) { return ci_less(a.display_name, b.display_name); });
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return ci_less(a.first, b.first); });
  return out;
}

static jinja::Value entry_value(const TemplateEntry& e) {
  return jinja::Map{{"name", e.name}, {"display_name", e.display_name}, {"folder", e.folder}, {"relpath", e.relpath}};
}

jinja::Value templates_value(const std::vector<TemplateEntry>& entries) {
  jinja::List l;
  for (const auto& e : entries) l.push_back(entry_value(e));
  return jinja::Value(std::move(l));
}

jinja::Value grouped_value(const Grouped& grouped) {
  jinja::Map m;
  for (const auto& [folder, list] : grouped) m.set(folder, templates_value(list));
  return jinja::Value(std::move(m));
}

fs::path resolve_template(const fs::path& library, std::string_view relpath) {
  std::error_code ec;
  ensure_dir(library);
  fs::path root = fs::canonical(library, ec);
  if (!ec && relpath.find('\0') == std::string_view::npos) {
    fs::path real = fs::canonical(root / fs::path(std::string(relpath)), ec);
    if (!ec && inside(real, root) && real != root && fs::is_regular_file(real, ec)) return real;
  }
  throw HttpError(404, "Template non trovato.");
}

TemplateEntry remove_template(const fs::path& library, std::string_view relpath) {
  // Only what the library page lists: never a file of an Output folder,
  // nor another kind of file that happens to lie in the folder.
  for (const TemplateEntry& e : list_templates(library)) {
    if (e.relpath != relpath) continue;
    std::error_code ec;
    // The listed name itself, so that a link goes rather than what it names.
    fs::remove(fs::canonical(library) / fs::path(e.relpath), ec);
    if (ec) throw std::system_error(ec, "cannot remove " + e.relpath);
    return e;
  }
  throw HttpError(404, "Template non trovato.");
}

std::optional<Format> format_of(std::string_view filename) {
  if (ends_with_ci(filename, ".docx")) return Format::docx;
  if (ends_with_ci(filename, ".odt")) return Format::odt;
  return std::nullopt;
}

const char* extension(Format f) { return f == Format::docx ? "docx" : "odt"; }

const char* media_type(Format f) {
  return f == Format::docx ? "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
                           : "application/vnd.oasis.opendocument.text";
}

std::string store_in_library(const fs::path& library, std::string_view sent_name, const SaveTo& save) {
  if (sent_name.empty()) throw HttpError(400, "Nessun file selezionato.");
  // Shortened as documents are, with room for the "_n" of a taken name.
  std::string name = fitting_name(final_component(sent_name));
  if (!format_of(name)) throw HttpError(400, "Caricare un file .docx o .odt.");
  std::size_t dot = name.rfind('.');
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  ensure_dir(library);
  return store_exclusive(library, save, [&](int n) { return n == 0 ? name : stem + "_" + std::to_string(n) + ext; });
}

OneOff store_oneoff(const fs::path& dir, std::string_view sent_name, const SaveTo& save,
                    std::chrono::system_clock::time_point now) {
  auto format = format_of(final_component(sent_name));
  if (!format) throw HttpError(400, "Devi caricare un file .docx o .odt da usare come template.");
  ensure_dir(dir);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string stored = store_exclusive(dir, save, [&](int n) {
    long long t = micros + n;  // the next microsecond when two uploads meet
    char buf[64];
    std::snprintf(buf, sizeof buf, "uploaded_%lld.%06lld.%s", t / 1000000, t % 1000000, extension(*format));
    return std::string(buf);
  });
  return {dir / stored, *format};
}

std::size_t remove_old_oneoffs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    std::string name = it->path().filename().string();
    if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
    if (name.rfind("uploaded_", 0) != 0 && name.rfind(".upload-", 0) != 0) continue;
    auto written = std::chrono::file_clock::to_sys(it->last_write_time(ec2));
    if (ec2 || now - written < std::chrono::hours(24)) continue;
    if (fs::remove(it->path(), ec2)) ++removed;
  }
  return removed;
}

std::string output_name(const platform::util::DateTime& t, Format f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "modello_compilato_%04d%02u%02u_%02d%02d%02d.%s", t.date().year(), t.date().month(),
                t.date().day(), t.hour(), t.minute(), t.second(), extension(f));
  return buf;
}

}  // namespace novatrio::formulario
