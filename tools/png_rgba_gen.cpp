// Build-time generator of raw RGBA pixels from a PNG file.
//
//   png_rgba_gen --input FILE.png --output FILE.cpp --function NAMESPACE::NAME --size WxH
//
// Decodes the PNG (8-bit RGBA or RGB, not interlaced; every row filter) and writes a C++ source
// that defines `const kestro::config::RgbaImageData& NAMESPACE::NAME()` with its pixels, so the
// program carries the image without decoding anything at run time. The image must be exactly
// W x H pixels. Any other form, a damaged file or a wrong size stops the generator with a
// message (exit status 1). The output is rewritten only when its text changes.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "generator_files.h"

namespace fs = std::filesystem;
using kestro::tools::die;
using kestro::tools::read_file;
using kestro::tools::write_if_changed;

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> rgba;
};

std::vector<unsigned char> inflate_all(const std::string& compressed, std::size_t expected) {
  std::vector<unsigned char> out(expected);
  uLongf size = static_cast<uLongf>(expected);
  const int rc = uncompress(out.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                            static_cast<uLong>(compressed.size()));
  if (rc != Z_OK || size != expected) die("image data does not inflate to the expected size");
  return out;
}

unsigned char paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
  return static_cast<unsigned char>(pb <= pc ? b : c);
}

Image decode(const std::string& file) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) die("not a PNG file");
  Image image;
  int channels = 0;
  std::string idat;
  bool ended = false;
  for (std::size_t at = 8; !ended;) {
    if (at + 12 > file.size()) die("truncated chunk");
    const std::uint32_t length = be32(file, at);
    if (length > file.size() - at - 12) die("truncated chunk");
    const std::string type = file.substr(at + 4, 4);
    const std::string data = file.substr(at + 8, length);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), length + 4);
    if (crc != be32(file, at + 8 + length)) die("chunk " + type + " has a bad CRC");
    if (at == 8 && type != "IHDR") die("the first chunk is not IHDR");
    if (type == "IHDR") {
      if (length != 13) die("bad IHDR");
      image.width = be32(data, 0);
      image.height = be32(data, 4);
      const auto depth = static_cast<unsigned char>(data[8]);
      const auto colour = static_cast<unsigned char>(data[9]);
      const auto interlace = static_cast<unsigned char>(data[12]);
      if (depth != 8 || (colour != 6 && colour != 2) || data[10] != 0 || data[11] != 0 ||
          interlace != 0) {
        die("only 8-bit RGBA or RGB PNGs without interlacing are supported");
      }
      channels = colour == 6 ? 4 : 3;
      if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
        die("unsupported image size");
      }
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (channels == 0 || idat.empty()) die("no image data");

  const std::size_t stride = std::size_t{image.width} * channels;
  const std::vector<unsigned char> raw = inflate_all(idat, (stride + 1) * image.height);
  std::vector<unsigned char> previous(stride, 0), row(stride);
  image.rgba.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const unsigned char* line = raw.data() + y * (stride + 1);
    const unsigned char filter = line[0];
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<std::size_t>(channels) ? row[x - channels] : 0;
      const int b = previous[x];
      const int c = x >= static_cast<std::size_t>(channels) ? previous[x - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0:
          predicted = 0;
          break;
        case 1:
          predicted = a;
          break;
        case 2:
          predicted = b;
          break;
        case 3:
          predicted = (a + b) / 2;
          break;
        case 4:
          predicted = paeth(a, b, c);
          break;
        default:
          die("unknown row filter");
      }
      row[x] = static_cast<unsigned char>(line[1 + x] + predicted);
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const unsigned char* p = row.data() + std::size_t{x} * channels;
      image.rgba.insert(image.rgba.end(), p, p + 3);
      image.rgba.push_back(channels == 4 ? p[3] : 255);
    }
    previous = row;
  }
  return image;
}

std::string generate(const Image& image, const std::string& qualified) {
  const std::size_t split = qualified.rfind("::");
  if (split == std::string::npos || split == 0) die("--function needs NAMESPACE::NAME");
  std::ostringstream out;
  out << "// Generated by tools/png_rgba_gen; do not edit.\n"
      << "#include \"config/embedded_data.h\"\n\n"
      << "namespace {\n\nconst unsigned char kPixels[] = {\n";
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    out << unsigned{image.rgba[i]} << ",";
    if (i % 32 == 31) out << "\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "namespace " << qualified.substr(0, split) << " {\n\n"
      << "const kestro::config::RgbaImageData& " << qualified.substr(split + 2) << "() {\n"
      << "  static const kestro::config::RgbaImageData data{" << image.width << ", " << image.height
      << ", kPixels, sizeof kPixels};\n"
      << "  return data;\n}\n\n}  // namespace " << qualified.substr(0, split) << "\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  kestro::tools::generator_name = "png_rgba_gen";
  std::optional<std::string> input, output, function, size;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--input") {
      input = argv[i + 1];
    } else if (flag == "--output") {
      output = argv[i + 1];
    } else if (flag == "--function") {
      function = argv[i + 1];
    } else if (flag == "--size") {
      size = argv[i + 1];
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  if (argc % 2 == 0 || !input || !output || !function || !size) {
    die("usage: png_rgba_gen --input FILE.png --output FILE.cpp --function NAMESPACE::NAME "
        "--size WxH");
  }
  unsigned width = 0, height = 0;
  if (std::sscanf(size->c_str(), "%ux%u", &width, &height) != 2) die("--size needs WxH");
  const Image image = decode(read_file(*input));
  if (image.width != width || image.height != height) {
    die(*input + ": the image is " + std::to_string(image.width) + "x" +
        std::to_string(image.height) + ", expected " + *size);
  }
  write_if_changed(*output, generate(image, *function));
  return 0;
}
