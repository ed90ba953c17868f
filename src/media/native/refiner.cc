#include "media/native/refiner.h"

#include <algorithm>

namespace media {

void Refiner::Changed(int64_t nowUs, const Result& r) {
  changedUs_ = lastUs_ = nowUs;
  steps_ = 0;
  floorSteps_ = 0;
  nextQp_ = std::max(kFloorQp, std::min(r.qp, 51) - kStepQp);
  state_ = Good(r) ? State::kDone : State::kRefining;
}

void Refiner::Refined(int64_t nowUs, const Result& r) {
  if (state_ != State::kRefining) return;
  lastUs_ = nowUs;
  lastBytes_ = r.bytes;
  steps_++;
  if (r.qp <= kFloorQp) floorSteps_++;
  if (r.psnrY < 0) {
    nextQp_ = std::max(kFloorQp, r.qp - kStepQp);
    if (floorSteps_ >= kUnmeasuredFloorSteps || steps_ >= kMaxSteps) state_ = State::kDone;
    return;
  }
  bool stalled = false;
  if (steps_ > kStallSteps) {
    // The result kStallSteps steps back, before this one overwrites it.
    const Result& then = recent_[steps_ % kStallSteps];
    bool floor = r.qp <= kFloorQp;
    size_t bytes = 0;
    for (const Result& e : recent_) {
      floor = floor && e.qp <= kFloorQp;
      bytes += e.bytes;
    }
    // Steps that took little, or a picture already near the screen: going on adds nothing
    // worth its cost. A coarse picture whose steps fill the budget without gain is held back
    // by the VBV, not finished: it goes on, up to kMaxSteps.
    bool idle = stepBudget_ == 0 || double(bytes) < kExactShare * kStallSteps * double(stepBudget_);
    bool near = r.psnrY >= kNearDb && r.psnrC >= kNearDb;
    stalled = floor && (idle || near) && r.psnrY - then.psnrY < kMinGainDb &&
              r.psnrC - then.psnrC < kMinGainDb;
  }
  recent_[steps_ % kStallSteps] = r;
  nextQp_ = std::max(kFloorQp, r.qp - kStepQp);
  // A step whose figures pass may still have been held coarser than asked in some rows (the
  // frame's PSNR covers the whole picture): only one that found little left to code ends it.
  bool exact = Good(r) && (stepBudget_ == 0 || double(r.bytes) < kExactShare * double(stepBudget_));
  if (exact || stalled || steps_ >= kMaxSteps) state_ = State::kDone;
}

int64_t Refiner::DueAt(int64_t budgetUs) const {
  if (state_ != State::kRefining) return -1;
  int64_t due = changedUs_ + kQuietUs;
  if (steps_ > 0) {
    int64_t paced = intervalUs_;
    if (stepBudget_ > 0)
      paced = std::max(paced, int64_t(double(lastBytes_) / (kBudgetShare * double(stepBudget_)) *
                                      double(intervalUs_)));
    due = lastUs_ + paced;
  }
  return std::max(due, budgetUs);
}

}  // namespace media
