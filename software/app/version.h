#pragma once

#include <QString>

// The tool's version, as the package and the log carry it ("1.0.0").
QString toolVersion();
// The source commit the program was built from ("ee1bb1e", "-dirty" when the tree had
// changes), or "unknown" outside a git clone.
QString toolCommit();
// The first line of "dfu-util -V" of the compiled-in dfu-util, read when the build was
// configured; "unknown" when it could not be run there.
QString embeddedDfuUtilVersionLine();
