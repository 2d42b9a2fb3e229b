/*
 * Checks images with gdk-pixbuf and writes file manager metadata through GIO, reducing each
 * outcome to a bool. The objects, errors and strings these C libraries hand out are released
 * before each function returns, and the error texts are dropped. The recording setter touches no
 * files and keeps its calls in memory under a mutex.
 */
#include "platform/fileprovider/folder_icons.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

namespace kestro::platform::fileprovider {

bool image_loads(const std::filesystem::path& image) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(image.c_str(), &error);
  if (error != nullptr) g_error_free(error);  // the caller logs the image that did not load
  if (pixbuf == nullptr) return false;
  g_object_unref(pixbuf);
  return true;
}

bool set_file_emblem(const std::filesystem::path& file, const std::optional<std::string>& emblem) {
  GFile* target = g_file_new_for_path(file.c_str());
  GError* error = nullptr;
  gboolean set = FALSE;
  if (emblem) {
    // A STRINGV attribute takes a null-terminated array, hence the trailing null. The new list
    // replaces the old one, so earlier emblems do not remain.
    const char* emblems[] = {emblem->c_str(), nullptr};
    set = g_file_set_attribute(target, "metadata::emblems", G_FILE_ATTRIBUTE_TYPE_STRINGV,
                               static_cast<gpointer>(emblems), G_FILE_QUERY_INFO_NONE, nullptr,
                               &error);
  } else {
    // In GIO, the INVALID type with a null value removes the attribute.
    set = g_file_set_attribute(target, "metadata::emblems", G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                               G_FILE_QUERY_INFO_NONE, nullptr, &error);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(target);
  return set != FALSE;
}

bool GioFolderIconSetter::set_icon(const std::filesystem::path& image,
                                   const std::filesystem::path& folder) {
  GFile* image_file = g_file_new_for_path(image.c_str());
  GFile* target = g_file_new_for_path(folder.c_str());
  // The attribute holds a URI, not a path. This string is the caller's to free with `g_free`,
  // while the two GFile objects are unreferenced.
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
  // Recorded even when the answer is false.
  calls_.emplace_back(image, folder);
  return answer_;
}

std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
RecordingFolderIconSetter::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so later calls do not change what the caller holds.
  return calls_;
}

}  // namespace kestro::platform::fileprovider
