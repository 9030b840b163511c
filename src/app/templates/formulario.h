#pragma once
// The template library: the Formulario folder of the work folder with its
// DOCX and ODT templates, the uploads into it, the one-off upload copies and
// the names and media types of filled documents.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/config/settings.h"
#include "app/core/render.h"
#include "platform/util/time.h"

namespace novatrio::formulario {

struct TemplateEntry {
  std::string name;          // file name with extension
  std::string display_name;  // without its last extension
  std::string folder;        // containing subfolder from the library, '/'-joined; "" for the root
  std::string relpath;       // path from the library, '/'-joined: the template's key in URLs
};

// A subfolder so named, with everything under it, is not part of the library.
inline constexpr const char* kOutputFolder = "Output";

// {work folder}/Formulario, created when missing.
std::filesystem::path library_dir(const config::AppSettings& settings);
// {attachments root}/tmp_formulario, created when missing.
std::filesystem::path oneoff_dir(const config::AppSettings& settings);
// The same folder, not created (the start-up clean-up only looks).
std::filesystem::path oneoff_path(const config::AppSettings& settings);

// Every .docx and .odt (extension case ignored) outside Output folders, by
// full path compared case-insensitively. Links are not followed.
std::vector<TemplateEntry> list_templates(const std::filesystem::path& library);

// folder -> its entries by display_name; groups by folder name (the root
// group, "", first); both orders case-insensitive.
using Grouped = std::vector<std::pair<std::string, std::vector<TemplateEntry>>>;
Grouped group_templates(const std::vector<TemplateEntry>& entries);

// The `templates` and `grouped` values of the library page.
jinja::Value templates_value(const std::vector<TemplateEntry>& entries);
jinja::Value grouped_value(const Grouped& grouped);

// The existing file a relpath names inside the library, with `..` and links
// resolved; otherwise HttpError 404 "Template non trovato.".
std::filesystem::path resolve_template(const std::filesystem::path& library, std::string_view relpath);

// Removes a template the library lists (a link, not what it names);
// returns its entry. HttpError 404 "Template non trovato." for anything
// else.
TemplateEntry remove_template(const std::filesystem::path& library, std::string_view relpath);

enum class Format { docx, odt };
// From the last extension, case ignored.
std::optional<Format> format_of(std::string_view filename);
const char* extension(Format f);   // "docx", "odt"
const char* media_type(Format f);  // the format's MIME type

// Writes the uploaded bytes to the given path (UploadedFile::save_to).
using SaveTo = std::function<void(const std::filesystem::path&)>;

// Adds an upload to the library root under the final component of the sent
// name (shortened to fit the file system, its extension kept), or
// {stem}_1{ext}, {stem}_2{ext}, ... when taken; returns its relpath. No
// temporary file is left behind, whatever fails.
// HttpError 400 "Nessun file selezionato." without a name, "Caricare un file
// .docx o .odt." for another extension.
std::string store_in_library(const std::filesystem::path& library, std::string_view sent_name, const SaveTo& save);

// A template sent with a generation post, copied into the one-off folder as
// uploaded_{seconds since the epoch, with fraction}.{docx|odt}. HttpError 400
// "Devi caricare un file .docx o .odt da usare come template." for another
// extension.
struct OneOff {
  std::filesystem::path path;
  Format format;
};
OneOff store_oneoff(const std::filesystem::path& dir, std::string_view sent_name, const SaveTo& save,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes the one-off copies last written more than a day before `now`
// (they are never read again); returns how many. For the start-up.
std::size_t remove_old_oneoffs(const std::filesystem::path& dir,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// modello_compilato_{yyyymmdd}_{hhmmss}.{ext} from the request's local time.
std::string output_name(const platform::util::DateTime& local_now, Format f);

}  // namespace novatrio::formulario
