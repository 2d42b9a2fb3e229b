// Setting a folder's custom icon, and a file's emblem.
//
// `FolderIconSetter` takes an image file and a folder and answers whether the icon was set.
// `GioFolderIconSetter` sets GIO's "metadata::custom-icon" attribute of the folder to the
// image's file URI (file managers read it; it needs the desktop's metadata service, and
// without one the call answers false). `RecordingFolderIconSetter` keeps every call and answers
// what the test set.
//
// `image_loads` loads the image with gdk-pixbuf, whose loaders the file managers draw custom
// icons with (icon sets "icns", PNG, SVG and the other formats installed).
//
// Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::platform::fileprovider {

bool image_loads(const std::filesystem::path& image);

// Sets GIO's "metadata::emblems" of the file to the one emblem (an icon name), or clears it
// with none; file managers draw it over the file's icon. As with the icons, it needs the
// desktop's metadata service: without one it answers false.
bool set_file_emblem(const std::filesystem::path& file, const std::optional<std::string>& emblem);

class FolderIconSetter {
 public:
  virtual ~FolderIconSetter() = default;
  virtual bool set_icon(const std::filesystem::path& image,
                        const std::filesystem::path& folder) = 0;
};

class GioFolderIconSetter final : public FolderIconSetter {
 public:
  bool set_icon(const std::filesystem::path& image, const std::filesystem::path& folder) override;
};

class RecordingFolderIconSetter final : public FolderIconSetter {
 public:
  void set_answer(bool answer);
  bool set_icon(const std::filesystem::path& image, const std::filesystem::path& folder) override;
  // (image, folder) of every call, in order.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls() const;

 private:
  mutable std::mutex mutex_;
  bool answer_ = true;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> calls_;
};

}  // namespace kestro::platform::fileprovider
