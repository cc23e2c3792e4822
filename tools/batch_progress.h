// The rate and the time left on a batch's progress line. Files finish in
// bursts (several threads, the largest files first), so a rate is shown only
// once a few files are done and some time has passed, and it is smoothed: an
// exponential moving average of the rate over intervals of at least a second,
// weighted by their length. The time left follows the bytes of input still to
// convert when they are known, as the largest files go first.
#pragma once

#include <cmath>
#include <cstdint>

namespace tjtool {

class ProgressRate {
public:
    static constexpr uint64_t kMinFiles = 5;   // files converted before a rate is shown
    static constexpr double kMinSeconds = 2.0; // seconds of converting before a rate is shown
    static constexpr double kInterval = 1.0;   // the shortest interval a rate is measured over
    static constexpr double kSmoothing = 10.0; // seconds: the time constant of the average

    // `files` files holding `bytes` of input were converted in the first
    // `seconds` of the batch (running totals, never smaller than before).
    void Update(double seconds, uint64_t files, uint64_t bytes) {
        bytes_ = bytes;
        if (!shown_) {
            if (files < kMinFiles || seconds < kMinSeconds) return;
            // The first figure: the average over the whole time so far.
            shown_ = true;
            fileRate_ = double(files) / seconds;
            byteRate_ = double(bytes) / seconds;
        } else {
            const double span = seconds - at_;
            if (span < kInterval) return;
            const double weight = 1.0 - std::exp(-span / kSmoothing);
            fileRate_ += weight * (double(files - filesAt_) / span - fileRate_);
            byteRate_ += weight * (double(bytes - bytesAt_) / span - byteRate_);
        }
        at_ = seconds;
        filesAt_ = files;
        bytesAt_ = bytes;
    }

    // Whether the rate and the time left are worth showing yet.
    bool shown() const { return shown_; }
    double filesPerSecond() const { return fileRate_; }

    // Seconds until `filesLeft` files with `bytesLeft` bytes are converted
    // too; negative when unknown.
    double SecondsLeft(uint64_t filesLeft, uint64_t bytesLeft) const {
        if (!shown_) return -1;
        if (filesLeft == 0) return 0;
        if (bytes_ > 0 && bytesLeft > 0 && byteRate_ > 0) return double(bytesLeft) / byteRate_;
        return fileRate_ > 0 ? double(filesLeft) / fileRate_ : -1;
    }

private:
    bool shown_ = false;
    double fileRate_ = 0, byteRate_ = 0; // smoothed, per second
    double at_ = 0;                      // when the rate was last measured
    uint64_t filesAt_ = 0, bytesAt_ = 0; // the totals then
    uint64_t bytes_ = 0;                 // the latest total
};

} // namespace tjtool
