#include "platform/fileprovider/folder_icons.h"

#include <gio/gio.h>

#include <array>
#include <fstream>
#include <string_view>

namespace kestro::platform::fileprovider {

bool image_loads(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) return false;
  std::array<char, 16> head{};
  in.read(head.data(), head.size());
  const std::string_view got(head.data(), static_cast<std::size_t>(in.gcount()));
  constexpr std::array<std::string_view, 6> kMagics{
      std::string_view("icns"),         std::string_view("\x89PNG\r\n\x1a\n"),
      std::string_view("\xff\xd8\xff"), std::string_view("GIF8"),
      std::string_view("<svg"),         std::string_view("<?xml")};
  for (std::string_view magic : kMagics) {
    if (got.substr(0, magic.size()) == magic) return true;
  }
  return false;
}

bool GioFolderIconSetter::set_icon(const std::filesystem::path& image,
                                   const std::filesystem::path& folder) {
  GFile* image_file = g_file_new_for_path(image.c_str());
  GFile* target = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(image_file);
  GError* error = nullptr;
  const gboolean set = g_file_set_attribute_string(target, "metadata::custom-icon", uri,
                                                   G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  g_free(uri);
  g_object_unref(target);
  g_object_unref(image_file);
  return set != FALSE;
}

void RecordingFolderIconSetter::set_answer(bool answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

bool RecordingFolderIconSetter::set_icon(const std::filesystem::path& image,
                                         const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(image, folder);
  return answer_;
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
RecordingFolderIconSetter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace kestro::platform::fileprovider
