/*
 * Stands in for the host so that tests can run a session without a screen or window: the picker
 * and region fakes give back a preset answer and count how often they were asked. The fixture
 * lends them to its sessions as plain pointers, so a test sets an answer before the input that
 * triggers the call, and a session must not outlive the fixture.
 */
#pragma once
// Fakes of the host and a two-display canvas shared by the session and rendering tests.
#include <gtest/gtest.h>

#include "pkg/shotwin/fake_text_test.h"
#include "pkg/shotwin/session.h"

namespace shotwin::testutil {

class FakePicker : public Picker {
 public:
  PickResult answer;
  int calls = 0;
  PickResult Pick(double, double) override {
    ++calls;
    return answer;
  }
};

class FakeRegion : public RegionSource {
 public:
  ImagePtr answer;
  int calls = 0;
  std::vector<Rect> asked;
  PickResult last;
  ImagePtr CompleteRegion(const Rect& sel, double) override {
    ++calls;
    asked.push_back(sel);
    return answer;
  }
};

inline ImagePtr SolidImage(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  auto img = std::make_shared<Image>(*Image::New(PixelFormat::RGBA, w, h));
  for (size_t i = 0; i < img->Pix.size(); i += 4) {
    img->Pix[i] = r, img->Pix[i + 1] = g, img->Pix[i + 2] = b, img->Pix[i + 3] = 255;
  }
  return img;
}

// Display A: (0, 0, 1920, 1080) at scale 1, mid grey. Display B: (1920, 0, 1280, 1024) at scale 1.5.
class SessionTest : public ::testing::Test {
 protected:
  FakeText text;
  FakePicker picker;
  FakeRegion region;
  std::vector<Shot> shots{Shot{{0, 0, 1920, 1080}, 1, SolidImage(4, 4, 100, 100, 100)},
                          Shot{{1920, 0, 1280, 1024}, 1.5, SolidImage(4, 4, 0, 200, 0)}};
  // Display B is 56 shorter than the canvas, so points right of x = 1920 and below y = 1024 lie on
  // no display.
  const Rect canvas{0, 0, 3200, 1080};

  std::unique_ptr<Session> make(std::string mode = "region", bool withText = true, bool withPicker = true) {
    return NewSession(canvas, shots, std::move(mode), withText ? &text : nullptr, withPicker ? &picker : nullptr,
                      &region);
  }
  static void click(Session& s, double x, double y) {
    s.MouseDown(false, false, false, x, y);
    s.MouseUp(false, false, false, x, y);
  }
  // One press and two moves, so a pen stroke drawn this way has three points.
  static void drag(Session& s, Point a, Point b) {
    s.MouseDown(false, false, false, a.X, a.Y);
    s.MouseDragged((a.X + b.X) / 2, (a.Y + b.Y) / 2);
    s.MouseDragged(b.X, b.Y);
    s.MouseUp(false, false, false, b.X, b.Y);
  }
};

}  // namespace shotwin::testutil
