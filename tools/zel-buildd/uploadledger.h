#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zelbuildd {

// The disk each user's uploads hold while they are received and unpacked, on top of what
// the user's projects take. Every check and hold is one step under one lock, so uploads
// sent at once can never pass a quota together that each passes alone.
class UploadLedger
{
public:
    // The disk the owner's projects take now.
    using Used = std::function<qint64(const QString& owner)>;

    UploadLedger(Used used, qint64 quotaBytes, int uploadsPerUser);

    class Hold
    {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        qint64 bytes() const;
        // What the owner's quota leaves beside this hold and the owner's others.
        qint64 remaining() const;
        // Grows the hold to `bytes` when the quota leaves room for that; false otherwise.
        bool growTo(qint64 bytes);
        // Gives the disk back; once the project that came of it is counted as used.
        void release();

    private:
        friend class UploadLedger;
        Hold(UploadLedger* ledger, const QString& owner, qint64 bytes);

        UploadLedger* ledger_;
        const QString owner_;
        qint64 bytes_;
        bool released_ = false;
    };

    enum class Refusal
    {
        None,
        Quota,
        TooManyUploads,
    };
    // A hold of `bytes` for an upload of `owner`, or null and why not.
    std::shared_ptr<Hold> hold(const QString& owner, qint64 bytes, Refusal* refusal);

private:
    struct Held
    {
        int uploads = 0;
        qint64 bytes = 0;
    };

    const Used used_;
    const qint64 quotaBytes_;
    const int uploadsPerUser_;
    mutable std::mutex mutex_;
    std::map<QString, Held> held_;
};

} // namespace zelbuildd
