// Still-screen refinement. A picture coded while the screen changed is only as good as the
// link allowed at that moment, and a still screen brings no new frames to better it. Once the
// screen has been still for a moment, the encoder codes the same picture again at a falling
// quantizer (each frame codes what the last one left out), at least a frame interval apart
// and within a share of the budget, until its reconstruction is visually lossless or stops
// improving; then nothing more is sent until the screen changes. A change ends refinement
// at once.
//
// This is only the schedule: it is told what each frame came out as and says when the next
// step is due and at which quantizer. Not thread-safe: it lives with the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace media {

class Refiner {
 public:
  // The quantizer refinement goes down to: coloured text coded at 18 comes back at some
  // 52 dB and looks the same as the screen; below it screen content only costs more.
  static constexpr int kFloorQp = 18;
  // How far each step lowers the quantizer (6 halves its step size).
  static constexpr int kStepQp = 6;
  // A picture is refined once its reconstruction is this close to it in luma and chroma
  // (dB) and it was coded at a quantizer no higher than kDoneQp (the frame's PSNR alone
  // would pass a small region opened at a coarse quantizer on an otherwise exact screen),
  // in a step that took less than kExactShare of the step budget: the VBV may have held a
  // step whose figures pass coarser than asked in some rows.
  static constexpr double kDoneDb = 48.0;
  static constexpr int kDoneQp = 22;
  static constexpr double kExactShare = 0.25;
  // At the floor, refinement ends once the last kStallSteps steps together gained less than
  // kMinGainDb in luma and in chroma, and either took little of the budget (nothing left)
  // or the reconstruction is within kNearDb (what is left is grain and noise, not worth its
  // cost). A coarse picture whose steps fill the budget and gain nothing is being held by
  // the VBV, not finished, and goes on (up to kMaxSteps). Counted over several steps, since
  // a step the VBV held to almost nothing, while it makes up for a large one, gains nothing
  // either.
  static constexpr double kMinGainDb = 0.3;
  static constexpr int kStallSteps = 12;
  static constexpr double kNearDb = 40.0;
  // Refinement spends at most this share of the budget: a step of B bytes is followed by
  // the next no sooner than B / (kBudgetShare * step budget) frame intervals later. The rest
  // is headroom for an estimate a little above what the link carries: on a still screen
  // refinement is all that is sent, and at the full estimate it filled such a link's queue
  // until packets were lost and the viewer asked for a key frame (which starts it over).
  static constexpr double kBudgetShare = 0.8;
  // How long the screen must be still before the first step: a screen that is still only
  // between two frames of a movement is not worth refining.
  static constexpr int64_t kQuietUs = 50000;
  // An upper bound on the steps for one still picture, whatever the figures say.
  static constexpr int kMaxSteps = 150;
  // An encoder that does not measure its reconstruction (PSNR reported below 0) cannot say
  // when a picture is exact or stops improving: its refinement ends after this many steps at
  // the floor (VP8 gained under 2 dB of luma over the next dozen on a text screen, at a
  // frame's worth of budget each).
  static constexpr int kUnmeasuredFloorSteps = 8;

  // What one frame came out as (see H264Encoder::Coded).
  struct Result {
    int qp = 0;
    double psnrY = 0;  // the reconstruction's, of the whole picture
    double psnrC = 0;
    size_t bytes = 0;
  };

  explicit Refiner(int fps) : intervalUs_(fps > 0 ? 1000000 / fps : 33333) {}

  // What one step may take: a frame interval's worth of the budget. 0: unknown.
  void SetStepBudget(size_t bytes) { stepBudget_ = bytes; }

  // A frame of a changed picture was coded at nowUs: refinement starts over for it.
  void Changed(int64_t nowUs, const Result& r);
  // A refinement step was coded at nowUs.
  void Refined(int64_t nowUs, const Result& r);
  // Nothing to refine (the encoder was closed or replaced).
  void Reset() { state_ = State::kIdle; }

  // When the next step is due: no sooner than kQuietUs after the change, a frame interval
  // (or what the last step cost at kBudgetShare of the budget) after the last step, and
  // budgetUs (when what was sent has drained from the budget, as the caller reckons it).
  // -1 when no step is wanted: nothing coded yet, or refined.
  int64_t DueAt(int64_t budgetUs) const;
  // The quantizer for the next step.
  int NextQp() const { return nextQp_; }
  bool Refining() const { return state_ == State::kRefining; }
  int Steps() const { return steps_; }

 private:
  enum class State { kIdle, kRefining, kDone };
  static bool Good(const Result& r) {
    return r.qp <= kDoneQp && r.psnrY >= kDoneDb && r.psnrC >= kDoneDb;
  }

  const int64_t intervalUs_;
  size_t stepBudget_ = 0;
  State state_ = State::kIdle;
  int64_t changedUs_ = 0;
  int64_t lastUs_ = 0;
  size_t lastBytes_ = 0;
  int nextQp_ = kFloorQp;
  int steps_ = 0;
  int floorSteps_ = 0;  // steps coded at the floor
  // The last kStallSteps results, by step number modulo kStallSteps.
  Result recent_[kStallSteps];
};

}  // namespace media
