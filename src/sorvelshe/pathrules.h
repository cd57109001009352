// sorvelshe/pathrules.h: where a picture may go (pathrules.cpp).
//
// The picture files (pictures.cpp) ask here, for every picture, which
// directory its bytes may wait in and which directory takes its name. The
// rules themselves (threadDirectory, pictureFilePath, isWritablePath and
// mayWritePicture) are declared in sorvelshe.h, for the tests and benchmarks
// too. A path is walked one step at a time from the working directory, each
// step reached from the one before, so judging and making it cost time and
// memory linear in its length.
#pragma once

#include <string>
#include <string_view>

#include "sorvelshe/filedescriptor.h"

namespace sorvelshe {

// The deepest directory on the way to the thread directory that exists
// already, for a picture the rules allow; the working directory, ".", for
// one they refuse, so that nothing is ever made outside it.
std::string receivingDirectory(std::string_view titleText, std::string_view pictureFileName);

// The thread directory, made if missing and held open. Throws when the rules
// refuse the picture's path (nothing is made then), when a directory cannot
// be made, or, once the directory is made, when the file name names no file.
FileDescriptor openThreadDirectory(std::string_view titleText, std::string_view pictureFileName);

}  // namespace sorvelshe
