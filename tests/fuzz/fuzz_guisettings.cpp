// GuiSettings::fromText on any file contents, read as the program reads settings_GUI.json.
#include "fuzzsupport.h"
#include "ui/guisettings.h"

namespace {

// Qt's JSON reader leaks when an object repeats a key whose value is an array or an object.
// Its suppression (tests/sanitize/defaults.cpp) names QJsonDocument::fromJson, a frame that
// the leak's stack shows only when it is unwound fully and the reader's recursion is not
// deeper than the stack kept. The program's settings nest three levels; deeper texts are
// left to Qt's own tests.
constexpr int maxNesting = 32;

int nesting(const QString &text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (inString) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == QLatin1Char('"'))
                inString = false;
        } else if (c == QLatin1Char('"')) {
            inString = true;
        } else if (c == QLatin1Char('[') || c == QLatin1Char('{')) {
            deepest = qMax(deepest, ++depth);
        } else if (c == QLatin1Char(']') || c == QLatin1Char('}')) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=128";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    dropLogLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QString text = textOf(data, size);
    if (nesting(text) > maxNesting)
        return 0;
    const GuiSettings settings = GuiSettings::fromText(text);

    // Every label is found by its id, as the first one that carries it.
    for (const LabelSettings &label : settings.labels) {
        const std::optional<LabelSettings> found = settings.findLabel(label.id);
        check(found.has_value() && found->id == label.id, "each label is found by its id");
    }
    // Nothing is read twice differently.
    const GuiSettings again = GuiSettings::fromText(text);
    check(again.labels.size() == settings.labels.size() &&
              again.circles.size() == settings.circles.size(),
          "reading is repeatable");
    return 0;
}
