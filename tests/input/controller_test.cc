// The controller's rules against a backend that records what it is asked to inject.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "input/controller.h"
#include "input/event.h"
#include "input/keys.h"

namespace input {
namespace {

using namespace std::chrono_literals;

// Turns each injected event into one line of text, so a test can compare a whole sequence at once.
// Typed text goes to the same list as buttons, keys and movement, which preserves the order
// between them.
class RecordingBackend : public Backend, public Typer {
 public:
  void Button(int button, bool down, double x, double y, int clicks) override {
    add("button " + std::to_string(button) + (down ? " down " : " up ") + num(x) + " " + num(y) +
        " " + std::to_string(clicks));
  }
  bool Key(const std::string& name, bool down) override {
    // Returning false without recording lets a test see that the controller does not count a
    // refused key as held: the later release of "Fn" must inject nothing either.
    if (name == "Fn") return false;  // a name this backend does not know
    add("key " + name + (down ? " down" : " up"));
    return true;
  }
  void Move(double x, double y, uint8_t held) override {
    add("move " + num(x) + " " + num(y) + " " + std::to_string(held));
  }
  void Scroll(double dx, double dy) override { add("scroll " + num(dx) + " " + num(dy)); }
  void Type(const std::string& text) override { add("type " + text); }

  // Hands over the recorded lines and leaves the list empty, so the next call shows what happened
  // since. Tests also call it just to discard the lines of their preparation.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  static std::string num(double v) {
    char b[32];
    // %g drops trailing zeros and rounds to six digits, so expectations can say 0.25 or 2000 and
    // tiny floating-point errors do not show.
    snprintf(b, sizeof b, "%g", v);
    return b;
  }
  // The one place that appends. It takes the lock itself, so callers must not hold mu_.
  void add(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A hand-driven clock: timers fire only when the test advances time past them.
class FakeClock {
 public:
  base::Clock::time_point Now() {
    std::lock_guard<std::mutex> lk(mu_);
    return now_;
  }
  // The deadline counts from the fake time at the call. A timer started inside a callback
  // therefore counts from the moment that callback was due, not from the target of AdvanceTo.
  void After(base::Clock::duration d, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    timers_.push_back({now_ + d, std::move(fn)});
  }
  // Moves the clock to `t` seconds after the start, firing due timers in order.
  void AdvanceTo(double seconds) {
    // The argument is measured from start_, not from the current time: AdvanceTo(2) followed by
    // AdvanceTo(4.9) moves 2.9 seconds. Callers must pass times that do not go down, since now_ is
    // set to the target unconditionally.
    const auto target = start_ + std::chrono::duration_cast<base::Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    // One timer fires per round and the search starts afresh, because the callback may have added
    // timers that are also due before the target.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          // The strict comparison lets timers with the same deadline fire in the order they were
          // added.
          if (it->at <= target && (due == timers_.end() || it->at < due->at)) due = it;
        }
        if (due == timers_.end()) {
          now_ = target;
          return;
        }
        // Time stops at the deadline first, so the callback reads the moment it was meant for even
        // when the test jumps far beyond it.
        now_ = due->at;
        // Moved out before the erase destroys the entry.
        fn = std::move(due->fn);
        timers_.erase(due);
      }
      // Runs after the lock is released: the callback may call Now or After, which lock the same
      // non-recursive mutex and would deadlock.
      fn();
    }
  }
  // Replaces the time source and the timers together, so deadlines and the times compared with
  // them come from the same clock.
  void Install(Controller& c) {
    c.SetClock([this] { return Now(); },
               [this](base::Clock::duration d, std::function<void()> fn) { After(d, fn); });
  }

 private:
  struct Pending {
    base::Clock::time_point at;
    std::function<void()> fn;
  };
  std::mutex mu_;
  // Starts 1000 hours after the clock's epoch, so a default time_point lies far in the past and
  // cannot pass for a recent press or local event. It must be declared before now_, which copies
  // it.
  const base::Clock::time_point start_ = base::Clock::time_point(std::chrono::hours(1000));
  base::Clock::time_point now_ = start_;
  std::deque<Pending> timers_;
};

// Collects the OnLocal notifications, which arrive on threads of their own.
class LocalNotes {
 public:
  std::function<void(bool)> Fn() {
    return [this](bool busy) {
      std::lock_guard<std::mutex> lk(mu_);
      notes_.push_back(busy);
      cv_.notify_all();
    };
  }
  // Waits up to 10 seconds of real time, not fake time. On a timeout it returns what has arrived,
  // so the comparison in the test fails instead of hanging. Notes that came before the call count
  // too.
  std::vector<bool> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return notes_.size() >= n; });
    return notes_;
  }
  // Does not wait, so it suits checks that no further notification has arrived so far.
  std::vector<bool> Now() {
    std::lock_guard<std::mutex> lk(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> notes_;
};

// A plain struct, not a gtest fixture, so a loop can build a fresh controller for each row.
// backend must come before ctrl, whose initializer uses it, and the constructor installs the fake
// clock before a message can be handled.
struct Fixture {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::shared_ptr<Controller> ctrl = NewController(backend);
  FakeClock clock;
  Fixture() { clock.Install(*ctrl); }
  void Send(std::initializer_list<const char*> msgs) {
    // Demands that each message is accepted, which says nothing about injection: a message the
    // controller ignores is no error either. A failure ends Send, not the calling test.
    for (const char* m : msgs) ASSERT_FALSE(ctrl->HandleMessage(m)) << m;
  }
};

TEST(InputController, EventsReachTheBackendCheckedAndClamped) {
  struct Case {
    const char* name;
    std::vector<const char*> msgs;
    std::vector<std::string> want;
  };
  // These strings need names because the table stores bare pointers into them; temporaries would
  // be gone before the loop runs.
  const std::string text64(64, 'a');
  const std::string text65(65, 'a');
  const std::string tx64 = R"({"t":"tx","s":")" + text64 + "\"}";
  const std::string tx65 = R"({"t":"tx","s":")" + text65 + "\"}";
  // A key name of 33 characters. The recording backend would accept it, so the empty result shows
  // that the controller itself dropped it.
  const std::string longKey = R"({"t":"kd","c":")" + std::string(33, 'K') + "\"}";
  // The last number of a move is a mask of held buttons: buttons 0 and 2 give 1 + 4 = 5. In the
  // release-all row button 2 was pressed first, yet 0 goes up first, and both at the last
  // position, 0.6 0.5, not where they were pressed.
  const Case cases[] = {
      {"move", {R"({"t":"mm","x":0.25,"y":0.75})"}, {"move 0.25 0.75 0"}},
      {"press out of range is clamped",
       {R"({"t":"md","x":1.7,"y":-0.2})"},
       {"button 0 down 1 0 1"}},
      {"missing coordinates are 0", {R"({"t":"mm"})"}, {"move 0 0 0"}},
      {"drag carries the held buttons",
       {R"({"t":"md","b":2,"x":0.1,"y":0.1})", R"({"t":"md","b":0,"x":0.1,"y":0.1})",
        R"({"t":"mm","x":0.3,"y":0.4})"},
       {"button 2 down 0.1 0.1 1", "button 0 down 0.1 0.1 1", "move 0.3 0.4 5"}},
      {"duplicate press and stray release inject nothing",
       {R"({"t":"md","b":1})", R"({"t":"md","b":1})", R"({"t":"mu","b":0})", R"({"t":"mu","b":1})",
        R"({"t":"mu","b":1})"},
       {"button 1 down 0 0 1", "button 1 up 0 0 1"}},
      {"unknown buttons are ignored", {R"({"t":"md","b":3})", R"({"t":"md","b":-1})"}, {}},
      {"wheel is limited to 2000", {R"({"t":"wh","dy":5000,"dx":-2500.5})"}, {"scroll -2000 2000"}},
      {"empty wheel injects nothing", {R"({"t":"wh"})"}, {}},
      {"keys",
       {R"({"t":"kd","c":"KeyA"})", R"({"t":"ku","c":"KeyA"})"},
       {"key KeyA down", "key KeyA up"}},
      {"unknown and never pressed keys",
       {R"({"t":"kd","c":"Fn"})", R"({"t":"ku","c":"Fn"})", R"({"t":"ku","c":"KeyB"})",
        R"({"t":"kd","c":""})", longKey.c_str()},
       {}},
      {"text up to 64 bytes is typed",
       {tx64.c_str(), tx65.c_str(), R"({"t":"tx","s":""})"},
       {"type " + text64}},
      {"unknown type", {R"({"t":"zz","x":0.5})"}, {}},
      {"release all, keys first, then buttons in order",
       {R"({"t":"kd","c":"ShiftLeft"})", R"({"t":"md","b":2,"x":0.5,"y":0.5})",
        R"({"t":"md","b":0,"x":0.6,"y":0.5})", R"({"t":"ra"})", R"({"t":"mu","b":0})"},
       {"key ShiftLeft down", "button 2 down 0.5 0.5 1", "button 0 down 0.6 0.5 1",
        "key ShiftLeft up", "button 0 up 0.6 0.5 1", "button 2 up 0.6 0.5 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller per row, so buttons or keys still held by one row do not change the next.
    Fixture f;
    for (const char* m : c.msgs) ASSERT_FALSE(f.ctrl->HandleMessage(m)) << m;
    EXPECT_EQ(f.backend->Take(), c.want);
  }
}

TEST(InputController, NaNPositionsBecomeZero) {
  Fixture f;
  // JSON has no NaN, so the fields go straight to Handle. NaN compares false with both limits,
  // which is why clamping by comparison alone would let it through.
  f.ctrl->Handle("md", 0, "", "", std::nan(""), 0.5, 0, 0);
  f.ctrl->Handle("wh", 0, "", "", 0, 0, std::nan(""), 10);
  EXPECT_EQ(f.backend->Take(), (std::vector<std::string>{"button 0 down 0 0.5 1", "scroll 0 10"}));
}

TEST(InputController, BadMessagesAreErrors) {
  Fixture f;
  for (const char* m :
       {"{", "[1]", R"({"t":5})", R"({"t":"mm","x":"1"})", R"({"t":"md","b":0.5})"}) {
    base::Error err = f.ctrl->HandleMessage(m);
    ASSERT_TRUE(err) << m;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.Message().rfind("input: ", 0), 0u) << err.Message();
  }
  EXPECT_TRUE(f.backend->Take().empty());
}

TEST(InputController, EventRoundTrip) {
  Event e{"md", 0.5, 0.25, 2, 0, 0, "", ""};
  // Fields that are zero or empty are left out, here dx, dy, c and s; the decoder gives them back
  // as zero or empty.
  EXPECT_EQ(EncodeEvent(e), R"({"t":"md","x":0.5,"y":0.25,"b":2})");
  // Fills the fields the first event left empty, with a negative number and non-ASCII text among
  // them.
  auto back = DecodeEvent(EncodeEvent(Event{"tx", 0, 0, 0, 1.5, -3, "KeyA", "hé"}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->DX, 1.5);
  EXPECT_EQ(back->DY, -3);
  EXPECT_EQ(back->C, "KeyA");
  EXPECT_EQ(back->S, "hé");
}

TEST(InputController, ClickCounting) {
  Fixture f;
  // Presses and releases at the given time and returns the click count of the press. The release
  // is needed: without it the next press would be a duplicate and inject nothing.
  auto press = [&](double at, int b, double x, double y) {
    f.clock.AdvanceTo(at);
    f.ctrl->Handle("md", b, "", "", x, y, 0, 0);
    f.ctrl->Handle("mu", b, "", "", x, y, 0, 0);
    auto calls = f.backend->Take();
    EXPECT_EQ(calls.size(), 2u);
    // The count is the word after the last space: "button 0 down 0.5 0.5 1" gives "1".
    return calls.empty() ? std::string() : calls.front().substr(calls.front().rfind(' ') + 1);
  };
  EXPECT_EQ(press(0.0, 0, 0.500, 0.500), "1");
  // 300 ms after the first press and 0.005 and 0.003 away from it, which is still the same series.
  EXPECT_EQ(press(0.3, 0, 0.505, 0.503), "2");
  EXPECT_EQ(press(0.9, 0, 0.505, 0.503), "1");  // 600 ms after the last press
  EXPECT_EQ(press(1.0, 0, 0.505, 0.503), "2");
  EXPECT_EQ(press(1.1, 0, 0.505, 0.503), "3");
  EXPECT_EQ(press(1.2, 0, 0.505, 0.503), "4");  // no upper limit
  EXPECT_EQ(press(1.3, 2, 0.505, 0.503), "1");  // another button restarts the series
  EXPECT_EQ(press(1.4, 0, 0.505, 0.503), "1");
  EXPECT_EQ(press(1.5, 0, 0.520, 0.503), "1");  // moved more than 0.01

  // A release carries the count of its press.
  f.clock.AdvanceTo(1.6);
  f.ctrl->Handle("md", 0, "", "", 0.52, 0.503, 0, 0);
  f.ctrl->Handle("mu", 0, "", "", 0.52, 0.503, 0, 0);
  EXPECT_EQ(f.backend->Take(),
            (std::vector<std::string>{"button 0 down 0.52 0.503 2", "button 0 up 0.52 0.503 2"}));
}

TEST(InputController, LocalPriorityHoldsUntilThreeSecondsAfterTheLastLocalEvent) {
  Fixture f;
  LocalNotes notes;
  f.ctrl->OnLocal(notes.Fn());
  f.Send({R"({"t":"md","b":0,"x":0.5,"y":0.5})", R"({"t":"kd","c":"KeyQ"})"});
  f.backend->Take();

  f.ctrl->LocalInput();  // second 0: everything the viewer holds is let go
  EXPECT_EQ(f.backend->Take(), (std::vector<std::string>{"key KeyQ up", "button 0 up 0.5 0.5 1"}));
  EXPECT_EQ(notes.WaitFor(1), std::vector<bool>{true});

  f.clock.AdvanceTo(2);
  // Starts the three seconds again, so priority ends at 2 + 3 = 5, not at 3. As it was already on,
  // no second notification is sent, which the check at 4.9 confirms.
  f.ctrl->LocalInput();
  f.Send({R"({"t":"md","b":1})", R"({"t":"mm","x":0.1})", R"({"t":"kd","c":"KeyA"})",
          R"({"t":"wh","dy":10})", R"({"t":"tx","s":"x"})"});
  EXPECT_TRUE(f.backend->Take().empty());

  f.clock.AdvanceTo(4.9);
  f.Send({R"({"t":"md","b":1})"});
  EXPECT_TRUE(f.backend->Take().empty());
  EXPECT_EQ(notes.Now(), std::vector<bool>{true});

  f.clock.AdvanceTo(5);
  EXPECT_EQ(notes.WaitFor(2), (std::vector<bool>{true, false}));
  // Also shows that the presses dropped at 2 and 4.9 were not remembered as held; otherwise this
  // one would be a duplicate and inject nothing.
  f.Send({R"({"t":"md","b":1})"});
  EXPECT_EQ(f.backend->Take(), std::vector<std::string>{"button 1 down 0 0 1"});
}

TEST(InputController, ReleasesPassWhileTheLocalUserHasPriority) {
  Fixture f;
  f.Send({R"({"t":"md","b":0,"x":0.5,"y":0.5})"});
  f.ctrl->LocalInput();
  // Discards both the press and the release that LocalInput caused.
  f.backend->Take();
  // The local event already released the button; the controller holds nothing, so a late
  // "mu" has nothing left to release.
  f.Send({R"({"t":"mu","b":0,"x":0.5,"y":0.5})"});
  EXPECT_TRUE(f.backend->Take().empty());

  // Priority switched off (local input blocked): the viewer may press again; local events are
  // then ignored, and releases and "ra" always pass.
  f.ctrl->SetLocalPriority(false);
  f.Send({R"({"t":"md","b":2,"x":0.2,"y":0.2})", R"({"t":"kd","c":"KeyZ"})"});
  // Ignored while priority is off, so button 2 and KeyZ stay held.
  f.ctrl->LocalInput();
  f.ctrl->SetLocalPriority(true);
  f.Send({R"({"t":"mu","b":2,"x":0.2,"y":0.2})"});
  // With priority on again this lets go of KeyZ, so the "ra" that follows has nothing left and
  // "key KeyZ up" appears once.
  f.ctrl->LocalInput();
  f.Send({R"({"t":"ra"})"});
  EXPECT_EQ(f.backend->Take(), (std::vector<std::string>{"button 2 down 0.2 0.2 1", "key KeyZ down",
                                                         "button 2 up 0.2 0.2 1", "key KeyZ up"}));
}

TEST(InputController, SwitchingPriorityOffEndsItAtOnce) {
  Fixture f;
  LocalNotes notes;
  f.ctrl->OnLocal(notes.Fn());
  f.ctrl->LocalInput();
  EXPECT_EQ(notes.WaitFor(1), std::vector<bool>{true});
  f.ctrl->SetLocalPriority(false);
  EXPECT_EQ(notes.WaitFor(2), (std::vector<bool>{true, false}));
  f.Send({R"({"t":"mm","x":0.5,"y":0.5})"});
  EXPECT_EQ(f.backend->Take(), std::vector<std::string>{"move 0.5 0.5 0"});
  // The timer started by LocalInput was due at 3 seconds and fires now; a second false from it
  // would make the count below 3.
  f.clock.AdvanceTo(10);  // the old timer finds nothing to end
  f.ctrl->SetLocalPriority(true);
  EXPECT_EQ(notes.Now().size(), 2u);
}

TEST(InputController, ReleaseAllLetsGoOfEverything) {
  Fixture f;
  f.Send({R"({"t":"kd","c":"ControlLeft"})", R"({"t":"kd","c":"KeyC"})",
          R"({"t":"md","b":1,"x":0.3,"y":0.3})"});
  f.backend->Take();
  f.ctrl->ReleaseAll();
  auto calls = f.backend->Take();
  // Two keys and one button. The order of the two keys is left open; only the button's place after
  // them is checked.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "button 1 up 0.3 0.3 1");
  // Nothing is held any more, so neither a second call nor late releases may inject again.
  f.ctrl->ReleaseAll();
  f.Send({R"({"t":"ku","c":"KeyC"})", R"({"t":"mu","b":1})"});
  EXPECT_TRUE(f.backend->Take().empty());
}

// After Close nothing more is injected: a press still on its way when the session ended
// would otherwise stay down.
TEST(InputController, CloseReleasesAndIgnoresWhatComesAfter) {
  Fixture f;
  f.Send({R"({"t":"kd","c":"KeyC"})", R"({"t":"md","b":0,"x":0.3,"y":0.3})"});
  f.backend->Take();
  f.ctrl->Close();
  EXPECT_EQ(f.backend->Take(), (std::vector<std::string>{"key KeyC up", "button 0 up 0.3 0.3 1"}));
  // The messages are still accepted without an error after Close; they just have no effect.
  f.Send({R"({"t":"md","b":2})", R"({"t":"kd","c":"KeyD"})", R"({"t":"mm","x":0.5})",
          R"({"t":"ra"})"});
  f.ctrl->LocalInput();
  EXPECT_TRUE(f.backend->Take().empty());
}

TEST(InputKeys, TablesAsGiven) {
  const auto& codes = KeyCodes();
  EXPECT_EQ(codes.size(), 116u);
  // Names map to codes, not the other way round: Insert and Help share 114. KeyA has code 0, so
  // zero cannot stand for an unknown key.
  const std::pair<const char*, uint16_t> spot[] = {
      {"KeyA", 0},       {"IntlBackslash", 10}, {"Escape", 53},  {"F17", 64},
      {"NumLock", 71},   {"Insert", 114},       {"Help", 114},   {"Delete", 117},
      {"Backspace", 51}, {"OSLeft", 55},        {"OSRight", 54}, {"ArrowUp", 126},
      {"F20", 90},       {"NumpadEqual", 81},   {"F15", 113},    {"Numpad9", 92}};
  for (auto [name, code] : spot) EXPECT_EQ(codes.at(name), code) << name;
  const auto& mods = ModifierFlags();
  EXPECT_EQ(mods.size(), 10u);
  EXPECT_EQ(mods.at("ShiftRight"), 0x20000u);
  EXPECT_EQ(mods.at("ControlLeft"), 0x40000u);
  EXPECT_EQ(mods.at("AltRight"), 0x80000u);
  EXPECT_EQ(mods.at("OSLeft"), 0x100000u);
  // A modifier must also have a key code, since it is pressed and released under its name like
  // other keys.
  for (const auto& [name, flag] : mods) EXPECT_TRUE(codes.count(name)) << name;
}

}  // namespace
}  // namespace input
