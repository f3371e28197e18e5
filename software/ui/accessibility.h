#pragma once

class MainWindow;
class QAccessibleEvent;

// Keyboard and screen-reader support of the main window: accessible names and
// descriptions for the install button, the progress bar and the status line; Return and
// Enter press the focused install button; a focus ring that stands out on the picture.
void makeAccessible(MainWindow *window);

// Announces what changed since the last call: the status line's text and the bar's
// caption each raise a name-change event on their widget. Called after every change of
// what the window shows.
void announceWhatIsShown(MainWindow *window);

// Where announcements go: QAccessible::updateAccessibility unless set (tests catch them).
using AccessibleEventSink = void (*)(QAccessibleEvent *event);
void setAccessibleEventSink(AccessibleEventSink sink);
