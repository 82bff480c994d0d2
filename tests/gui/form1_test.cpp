/*
 * Tests for the TForm1 window and the load test it runs. The fixture builds TLoadTestOptions whose
 * job sleeps and may raise, writing under a temporary folder. Most tests click Button1, which
 * returns only after the load test has run, and then call DeliverPosted so the lines posted during
 * the run reach Memo1 before it is read. Other tests check the fixed layout, Stop and close during
 * a run, log lines posted from another thread, and calls a worker queues with Synchronize.
 */
#include "qt_form1.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <imaging/platform/thread.h>
#include "support/temp_dir.h"

namespace ie::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Form1Test : public ::testing::Test {
 protected:
  // A few cycles of jobs that take Sleep each; the job FailingFID raises.
  TLoadTestOptions Options(std::int32_t Cycles, std::int32_t Jobs, std::chrono::milliseconds Sleep,
                           std::int32_t FailingFID = 3) {
    TLoadTestOptions options;
    options.Cycles = Cycles;
    options.JobCount = Jobs;
    // Test 129 overrides this path to make folder creation fail.
    options.OutputFolder = (fRoot / "Test").string();
    // Sleep and FailingFID are captured by value, so the routine keeps them after Options returns.
    // Tests that pass -1 expect no error lines.
    options.JobRoutine = [Sleep, FailingFID](const TJob& job) {
      std::this_thread::sleep_for(Sleep);
      // The memo shows this message after "Error:", as in "Error:job 3 failed".
      if (job.FID == FailingFID) throw std::runtime_error("job " + std::to_string(job.FID) + " failed");
      FinishedJobCount.fetch_add(1);
    };
    return options;
  }

  static QStringList MemoLines(const TForm1& form) {
    // A fresh memo holds only "Memo1", so it yields one line before anything is logged.
    return form.Memo1->toPlainText().split(QLatin1Char('\n'));
  }

  // Runs the queued events, such as posted log lines and the "Over" lines, that arrive only when
  // messages are processed.
  static void DeliverPosted() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

  testsupport::TTempDir fTemp{"form1"};
  // fTemp is declared first and so is constructed first, which this initializer needs.
  const fs::path fRoot = fTemp.Path();
};

bool IsElapsed(const QString& Line) {
  // The pattern is compiled once. The anchors make the whole line match, so a line with extra text
  // fails.
  static const QRegularExpression pattern(QStringLiteral("^ElapsedMilliseconds=[0-9]+$"));
  return pattern.match(Line).hasMatch();
}

}  // namespace

TEST_F(Form1Test, HasTheLayoutCaptionsAndFontOfTheForm) {
  const TForm1 form;
  EXPECT_EQ(form.objectName(), "Form1");
  EXPECT_EQ(form.windowTitle(), "Form1");
  EXPECT_EQ(form.size(), QSize(618, 432));
  EXPECT_EQ(form.font().pixelSize(), 12);
  EXPECT_EQ(form.font().families().value(0), "Segoe UI");
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));

  struct Control {
    const QWidget* widget;
    const char* name;
    QRect geometry;
    QString text;
  };
  const std::array<Control, 4> controls = {{
      {form.Label1, "Label1", QRect(96, 288, 34, 15), form.Label1->text()},
      {form.Button1, "Button1", QRect(208, 344, 169, 57), form.Button1->text()},
      {form.Memo1, "Memo1", QRect(82, 32, 423, 225), form.Memo1->toPlainText()},
      {form.Button2, "Button2", QRect(392, 344, 113, 57), form.Button2->text()},
  }};
  // Expected texts, in the same order as the controls above.
  const std::array<QString, 4> texts = {"Label1", QString::fromUtf8("\u5F00\u59CB\u6D4B\u8BD5"), "Memo1",
                                        "Button2"};
  for (std::size_t i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(controls[i].name);
    EXPECT_EQ(controls[i].widget->objectName(), controls[i].name);
    EXPECT_EQ(controls[i].widget->geometry(), controls[i].geometry);
    EXPECT_EQ(controls[i].text, texts[i]);
  }
}

TEST_F(Form1Test, FastCyclesLogTheirTimesAndTheOverLinesFollowWhenMessagesRun) {
  // 3 cycles of 15 jobs, with no sleep and no failing job.
  TForm1 form(Options(3, 15, 0ms, -1));
  form.Button1->click();  // returns when the test has run
  QStringList lines = MemoLines(form);
  // Each cycle ended within its first wait, so no message was processed during the test.
  ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
  EXPECT_EQ(lines[0], "Memo1");
  for (int i = 1; i < lines.size(); ++i) EXPECT_TRUE(IsElapsed(lines[i])) << lines[i].toStdString();
  EXPECT_EQ(form.windowTitle(), "3");
  EXPECT_EQ(form.Label1->text(), "15");

  // Each cycle posted one "Over", so 4 lines become 4 + 3 = 7.
  DeliverPosted();
  lines = MemoLines(form);
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines.mid(4), QStringList({"Over", "Over", "Over"}));
}

TEST_F(Form1Test, ACycleLongerThanOneWaitShowsItsOverAfterItsTimeAndErrorsBefore) {
  // Each 600 ms cycle lasts longer than one wait, so messages are processed during the run. Each
  // cycle's error and "Over" lines then land around its elapsed line.
  TForm1 form(Options(2, 7, 600ms));
  form.Button1->click();
  DeliverPosted();
  const QStringList lines = MemoLines(form);
  ASSERT_EQ(lines.size(), 7) << lines.join('|').toStdString();
  EXPECT_EQ(lines[0], "Memo1");
  EXPECT_EQ(lines[1], "Error:job 3 failed");
  EXPECT_TRUE(IsElapsed(lines[2]));
  EXPECT_EQ(lines[3], "Over");
  EXPECT_EQ(lines[4], "Error:job 3 failed");
  EXPECT_TRUE(IsElapsed(lines[5]));
  EXPECT_EQ(lines[6], "Over");
}

TEST_F(Form1Test, AnUncreatableFolderLogsItsLineAndTheReasonAndEndsTheTest) {
  // A regular file in the path makes the folder below it impossible to create ("Not a directory").
  std::ofstream(fRoot / "file") << "x";
  TLoadTestOptions options = Options(3, 7, 0ms);
  options.OutputFolder = (fRoot / "file" / "Test").string();
  TForm1 form(options);
  form.Button1->click();
  DeliverPosted();
  const QString folder = QString::fromStdString(options.OutputFolder);
  EXPECT_EQ(MemoLines(form),
            QStringList({"Memo1", QString::fromUtf8("Create Path Fail\uFF1A") + folder,
                         "Error:the folder \"" + folder + "\" cannot be created: Not a directory"}));
  // Only one cycle began before the failure ended the test.
  EXPECT_EQ(form.windowTitle(), "1");
}

TEST_F(Form1Test, StopShortensTheRunningCycleAndASecondStartIsIgnored) {
  // 10 jobs of 100 ms per worker: the clicks are delivered at the first message processing, after 500 ms.
  TForm1 form(Options(2, 70, 100ms, -1));
  form.show();
  // This fires at the first message processing. It clicks Start again, which is ignored, and then
  // Stop.
  QTimer::singleShot(50, &form, [&] {
    form.Button1->click();
    form.Button2->click();
  });
  form.Button1->click();
  DeliverPosted();
  const QStringList lines = MemoLines(form);
  EXPECT_EQ(lines.filter(QRegularExpression("^ElapsedMilliseconds=")).size(), 2)
      << lines.join('|').toStdString();
  EXPECT_EQ(lines.filter(QRegularExpression("^Over$")).size(), 2);
  EXPECT_EQ(form.windowTitle(), "2");
  ASSERT_EQ(form.Test().Stats().CycleMilliseconds.size(), 2u);
  // Cycle 1 stopped with its workers about halfway through their slices; cycle 2 ran whole.
  EXPECT_LT(form.Test().Stats().JobsFinished, 70 + 70 - 7);
  EXPECT_GE(form.Test().Stats().JobsFinished, 70);
}

TEST_F(Form1Test, ClosingDuringATestEndsItAfterTheRunningCycleAndThenCloses) {
  TForm1 form(Options(5, 28, 200ms, -1));
  form.show();
  // The close arrives while the first cycle runs. The test ends after that cycle, leaving one
  // elapsed line and the title "1".
  QTimer::singleShot(50, &form, [&] { form.close(); });
  form.Button1->click();
  EXPECT_TRUE(form.isVisible()) << "the window stays until the start handler has returned";
  // The click has returned, so the test is no longer running, even though the window has not
  // closed yet.
  EXPECT_FALSE(form.Test().Running());
  DeliverPosted();
  EXPECT_FALSE(form.isVisible());
  const QStringList lines = MemoLines(form);
  EXPECT_EQ(lines.filter(QRegularExpression("^ElapsedMilliseconds=")).size(), 1)
      << lines.join('|').toStdString();
  EXPECT_EQ(form.windowTitle(), "1");
}

TEST_F(Form1Test, LogLinesPostedFromAnyThreadArriveWhole) {
  TForm1 form;
  const std::string text =
      "\xE4\xBB\x8E\xE7\xBA\xBF\xE7\xA8\x8B \xF0\x9D\x84\x9E \xC3\xBC";  // CJK, U+1D11E, u-umlaut
  // The line is posted from another thread. It reaches the memo only once posted events are
  // delivered.
  std::thread poster([&] { form.PostLogLine(text); });
  poster.join();
  EXPECT_EQ(MemoLines(form).size(), 1) << "posting does not append";
  DeliverPosted();
  EXPECT_EQ(MemoLines(form), QStringList({"Memo1", QString::fromStdString(text)}));
}

TEST_F(Form1Test, TheIdleMessageLoopRunsCallsQueuedByWorkers) {
  const TForm1 form;
  std::atomic<bool> ran{false};
  QTimer tick;  // keeps the loop turning, so a missing wake-up fails the test instead of hanging it
  tick.start(50);
  // The queued call records whether it ran on the main thread.
  std::thread worker([&] { Synchronize([&] { ran = IsMainThread(); }); });
  // At most 100 waits, each woken at least by the 50 ms tick, bound the loop to roughly five
  // seconds.
  for (int i = 0; i < 100 && !ran.load(); ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_TRUE(ran.load());
  CheckSynchronize();  // releases the worker should the loop not have
  worker.join();
}

}  // namespace ie::harness
