// The load test's main window.
#pragma once

#include <QEvent>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "harness/load_test.h"

class QCloseEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ie::harness {

/// The message that carries one log line to the main window.
inline constexpr QEvent::Type WM_LOGLINE = static_cast<QEvent::Type>(0x0804);

/// A posted WM_LOGLINE: WParam is 0; LParam is a heap-allocated NUL-terminated
/// UTF-16 copy of the line, owned by the message until the window's handler
/// takes it (and freed with the message if it is never delivered).
class TLogLineMessage final : public QEvent {
 public:
  explicit TLogLineMessage(std::unique_ptr<char16_t[]> Text) : QEvent(WM_LOGLINE), LParam(std::move(Text)) {}
  const std::uintptr_t WParam = 0;
  std::unique_ptr<char16_t[]> LParam;
};

/// The main window: a start button, a stop button, the finished-job counter
/// and the log.
///
/// A start click while a test runs is ignored (the running test keeps its
/// cycle and its manager). Closing the window while a test runs stops the
/// running cycle as the stop button does, starts no further cycle, and closes
/// the window once the cycle's threads have ended and its lines are logged.
class TForm1 final : public QWidget, private TLoadTestView {
  Q_OBJECT

 public:
  /// Options other than the defaults are for tests: the program's window
  /// always runs the standard test.
  explicit TForm1(TLoadTestOptions Options = {}, QWidget* Parent = nullptr);
  ~TForm1() override;

  QPushButton* Button1;
  QLabel* Label1;
  QPlainTextEdit* Memo1;
  QPushButton* Button2;

  /// The start handler: runs the test cycles.
  void Button1Click();
  /// The stop handler: stops the running cycle.
  void Button2Click();
  /// Shows FinishedJobCount in Label1.
  void UpdateCount();
  /// Posts Text as WM_LOGLINE to this window; any thread, does not wait.
  void PostLogLine(const std::string& Text) override;

  const TLoadTest& Test() const { return *fTest; }

 protected:
  bool event(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void WMLogLine(TLogLineMessage& Message);

  TWindowHandle WindowHandle() override { return this; }
  void SetCaption(const std::string& Text) override;
  void SetCountText(const std::string& Text) override;
  void AppendLine(const std::string& Line) override;
  void ProcessMessages() override;

  std::unique_ptr<TLoadTest> fTest;  // holds the running cycle's manager (FManThread)
  bool fCloseWhenIdle = false;
};

}  // namespace ie::harness
