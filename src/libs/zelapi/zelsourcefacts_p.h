#ifndef ZELSOURCEFACTS_P_H
#define ZELSOURCEFACTS_P_H

#include <QString>

namespace ZelNameSpace {
namespace Internal {

// The one look at every source before anything is written: what it is,
// its size and modification time (to tell, once it is packed, whether it
// changed meanwhile), and why it must not be packed at all.
struct ZelSourceFacts
{
    enum Kind
    {
        Regular,
        Device,
        // A pipe, a socket, a folder, or nothing at all: the writer tries it.
        Other
    };
    Kind kind = Other;
    qint64 size = 0;
    qint64 modified = 0;
    QString refusal;

    bool regular() const { return kind == Regular; }
};

// What the file system says of path now, a link followed; isLink, when
// given, is set to whether the path itself is a symbolic link.
ZelSourceFacts statSource(const QString& path, bool* isLink = nullptr);

// A file packed whole may have grown meanwhile, one packed in blocks grown
// past the part packed or been rewritten in place.
bool changedSince(const QString& path, const ZelSourceFacts& before);

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELSOURCEFACTS_P_H
