// The user's own ring tone: one sound file kept in the user's ring-tone folder
// ($XDG_DATA_HOME/telvaro/RingTone), chosen in the preferences window and played on incoming calls.
#pragma once

#include <QString>

namespace telvaro::prefs {

// Empty when libsndfile can read `path` as sound, else why it cannot.
QString CheckSoundFile(const QString& path);

enum class RingCopyStatus {
    Copied,        // the file is now the own tone
    AlreadyThere,  // the chosen file is the own tone already: nothing was copied
    NotPlayable,   // not a sound file (error says why); nothing changed
    Missing,       // the chosen file does not exist
    Failed,        // the folder or the copy failed (error says why); the previous tone is kept
};

struct RingCopyResult {
    RingCopyStatus status;
    QString name;  // the tone's file name in the folder (Copied, AlreadyThere)
    QString error;
};

// Makes `source` the own ring tone. The copy is written under a temporary name and renamed into
// place, so a failed copy leaves the previous tone playable; other files of the folder are
// removed only once the new tone is in place.
RingCopyResult CopyRingTone(const QString& source);

// The path of the own tone `name` when that file exists in the ring-tone folders (the user's,
// then the data root's), else empty.
QString OwnRingTonePath(const QString& name);

}  // namespace telvaro::prefs
