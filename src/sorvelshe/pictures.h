// sorvelshe/pictures.h: a picture's way onto disk (pictures.cpp).
//
// The walk (crawl.cpp) keeps one PictureFiles for a crawl and takes from it a
// PictureFile for every picture address: the bytes go into it as they arrive,
// and once the transfer is done it is put in place as the picture file path
// `./title/file-name`. Only here are the path rules applied (pathrules.h),
// directories made, files written, and the signals handled that would
// otherwise leave a half-made file behind.
//
// A picture arrives whole or not at all: its bytes go into an unnamed file
// that gets its name only once the picture is complete, so a failed transfer,
// a refused path, a full disk, the file-size limit or an interrupted program
// leaves nothing, and no earlier picture of that name is touched before then.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace sorvelshe {

// What becomes of whatever holds a picture's name already.
enum class EarlierFile { replace, keep };

// One picture on its way into its thread directory.
class PictureFile {
 public:
  PictureFile(PictureFile&&) noexcept;
  PictureFile& operator=(PictureFile&&) noexcept;
  ~PictureFile();

  // Appends bytes as they arrive; false when the system refuses them (a full
  // disk, the file-size limit). No file exists before the first byte.
  bool append(const char* data, std::size_t size) noexcept;

  // Makes the thread directory if it is missing and gives the complete picture
  // its name, replacing what held it, or, with EarlierFile::keep, leaving the
  // name to whatever holds it already. Throws when the path rules refuse the
  // picture file path, or when the directory or the name cannot be made.
  void putInPlace(EarlierFile earlier);

 private:
  friend class PictureFiles;
  class Arrival;
  explicit PictureFile(std::unique_ptr<Arrival> arrival);

  std::unique_ptr<Arrival> arrival_;
};

// The pictures of one crawl, below the working directory. While it lives, a
// picture past the file-size limit (ulimit -f) is a failed write, as on a full
// disk, instead of a signal that ends the program; every other signal that
// ends the program and can be caught still ends it, with its default action,
// once it has taken a hidden part name along. Made and used on one thread.
class PictureFiles {
 public:
  PictureFiles();
  PictureFiles(const PictureFiles&) = delete;
  PictureFiles& operator=(const PictureFiles&) = delete;
  ~PictureFiles();

  // The picture `pictureFileName` of the thread titled `titleText`, before
  // its first byte.
  PictureFile arriving(std::string_view titleText, std::string_view pictureFileName);

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace sorvelshe
