// parseFwInfo on any bytes: the 2048 bytes read from the device's flash, or an image file.
#include "device/fwinfo.h"
#include "fuzzsupport.h"

namespace {

constexpr int textFieldSize = 32;
// Both markers lie in the first 1952 bytes, so at most (1948 - 72) / 64 detail pairs fit.
constexpr int maxPairs = 29;

bool isTextField(const QString &text) {
    return text.size() < textFieldSize;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dropLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray image = bytesOf(data, size);
    const FwInfo fw = parseFwInfo(image);
    if (fw.valid) {
        check(isTextField(fw.name) && isTextField(fw.revision), "name and revision fit a field");
        check(fw.details.size() <= maxPairs, "the details fit between the markers");
        for (const auto &pair : fw.details) {
            check(!pair.first.isEmpty() && !pair.second.isEmpty(), "no empty detail is kept");
            check(isTextField(pair.first) && isTextField(pair.second), "details fit a field");
        }
    } else {
        check(fw.name.isEmpty() && fw.revision.isEmpty() && fw.details.isEmpty(),
              "an invalid block carries nothing");
    }
    check(!toString(fw).isEmpty(), "the block has a text form");

    // The text field reader at the edges of the image.
    const int n = image.size();
    for (int offset : {-1, 0, n - textFieldSize - 1, n - textFieldSize, n - textFieldSize + 1, n})
        check(isTextField(fixedString(image, offset)), "a text field is shorter than 32");
    return 0;
}
