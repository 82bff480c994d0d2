#include "qt_form1.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <exception>

#include <imaging/platform/thread.h>
#include "qt_window.h"

namespace ie::harness {

namespace {

// clBtnFace of the default desktop colours.
constexpr QRgb kBtnFace = 0xF0F0F0;

}  // namespace

TForm1::TForm1(TLoadTestOptions Options, QWidget* Parent)
    : QWidget(Parent),
      Button1(new QPushButton(QStringLiteral(u"开始测试"), this)),
      Label1(new QLabel(QStringLiteral("Label1"), this)),
      Memo1(new QPlainTextEdit(this)),
      Button2(new QPushButton(QStringLiteral("Button2"), this)),
      fTest(std::make_unique<TLoadTest>(static_cast<TLoadTestView&>(*this), std::move(Options))) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  // Liberation Sans stands in where Segoe UI is missing: its widths are close
  // enough that the fixed-size controls still fit their captions.
  QFont font;
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans")});
  font.setPixelSize(12);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(kBtnFace));
  palette.setColor(QPalette::Button, QColor(kBtnFace));
  setPalette(palette);
  setAutoFillBackground(true);
  resize(618, 432);

  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(96, 288, 34, 15);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(208, 344, 169, 57);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(82, 32, 423, 225);
  Memo1->setPlainText(QStringLiteral("Memo1"));
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(392, 344, 113, 57);

  connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
  connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
  // A worker that queues a synchronised call wakes the message loop, which then runs the queue.
  // The call goes to the application object, which outlives every window.
  SetWakeMainThread([] {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { CheckSynchronize(); }, Qt::QueuedConnection);
  });
}

TForm1::~TForm1() { SetWakeMainThread(nullptr); }

void TForm1::Button1Click() {
  if (fTest->Running()) return;
  try {
    fTest->Run();
  } catch (const std::exception& e) {
    QMessageBox::critical(this, windowTitle(), QString::fromUtf8(e.what()));
  }
  if (fCloseWhenIdle) QTimer::singleShot(0, this, &QWidget::close);
}

void TForm1::Button2Click() { fTest->Stop(); }

void TForm1::UpdateCount() { fTest->UpdateCount(); }

void TForm1::PostLogLine(const std::string& Text) {
  const QString text = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
  auto copy = std::make_unique<char16_t[]>(static_cast<std::size_t>(text.size()) + 1);
  std::copy(text.utf16(), text.utf16() + text.size(), copy.get());
  copy[static_cast<std::size_t>(text.size())] = u'\0';
  QCoreApplication::postEvent(this, std::make_unique<TLogLineMessage>(std::move(copy)).release());
}

void TForm1::WMLogLine(TLogLineMessage& Message) {
  // Owned from here on; freed when this returns, also when appending raises.
  const std::unique_ptr<char16_t[]> text = std::move(Message.LParam);
  if (text) Memo1->appendPlainText(QString::fromUtf16(text.get()));
}

bool TForm1::event(QEvent* Event) {
  if (Event->type() == WM_LOGLINE) {
    WMLogLine(static_cast<TLogLineMessage&>(*Event));
    return true;
  }
  return QWidget::event(Event);
}

void TForm1::closeEvent(QCloseEvent* Event) {
  if (!fTest->Running()) {
    Event->accept();
    return;
  }
  // The start handler is still on the stack below us: end its test and close once it has returned.
  fCloseWhenIdle = true;
  fTest->RequestAbort();
  fTest->Stop();
  Event->ignore();
}

void TForm1::SetCaption(const std::string& Text) { setWindowTitle(QString::fromStdString(Text)); }

void TForm1::SetCountText(const std::string& Text) {
  Label1->setText(QString::fromStdString(Text));
  // A label sizes itself to its text, keeping its top left corner.
  Label1->resize(Label1->sizeHint().width(), Label1->height());
}

void TForm1::AppendLine(const std::string& Line) { Memo1->appendPlainText(QString::fromStdString(Line)); }

void TForm1::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  CheckSynchronize();
}

int RunLoadTestWindow(int& argc, char** argv) {
  QApplication app(argc, argv);
  TForm1 form;
  form.show();
  return QApplication::exec();
}

}  // namespace ie::harness
