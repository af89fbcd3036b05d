// The first steps the desktop programs share: the information options answered before any window
// exists, then the application named and its language chosen.
#pragma once

#include <QString>

class QCoreApplication;

namespace kavrin {

// Answers --help (-h) with help and --version with "<program> <version>" on standard output, before
// Qt starts, so both work without a display (the help text is also the man page's source). Returns
// the exit status when one of them was answered, -1 when the program goes on.
int AnswerInfoOptions(int argc, char** argv, const char* program, const char* help);

// Names the application, gives it the build's version and installs its translation (English unless
// the user's locale is Russian); called before any window exists.
void PrepareApplication(QCoreApplication& app, const QString& program);

}  // namespace kavrin
