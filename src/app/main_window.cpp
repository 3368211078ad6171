#include "app/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "app/clip_note.h"
#include "app/dialogs.h"
#include "app/image_rect.h"
#include "app/names.h"
#include "app/resize_dialog.h"
#include "formats/registry.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/version.h"

namespace kelprix {

namespace {

constexpr int kTopBarHeight = 32;
const int kPanelWidths[3] = {180, 80, 80};

// The hourglass for the length of a command, restored on every path.
class TBusy {
 public:
  TBusy() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusy() { QGuiApplication::restoreOverrideCursor(); }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;
};

using TNativeName = std::filesystem::path::string_type;

template <typename TText>
TText AsciiLower(TText text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<typename TText::value_type>(c - 'A' + 'a');
  return text;
}

// Everything up to and including the last separator; empty when there is none.
std::filesystem::path FolderPart(const std::filesystem::path& path) {
  const TNativeName& name = path.native();
  const size_t sep = name.find_last_of('/');
  return sep == TNativeName::npos ? std::filesystem::path() : std::filesystem::path(name.substr(0, sep + 1));
}

}  // namespace

bool HasPictureExtension(const std::filesystem::path& name) {
  // Compared as the file system's own characters: the extensions are ASCII,
  // and a name need not be valid text.
  const TNativeName& text = name.native();
  const size_t sep = text.find_last_of('/');
  const size_t dot = text.find_last_of('.');
  if (dot == TNativeName::npos || (sep != TNativeName::npos && dot < sep)) return false;
  const std::string mask = AsciiLower(AcceptedFileMask());
  const TNativeName ext = AsciiLower(text.substr(dot));
  return std::search(mask.begin(), mask.end(), ext.begin(), ext.end(),
                     [](char m, auto e) { return static_cast<TNativeName::value_type>(m) == e; }) != mask.end();
}

// ---------------------------------------------------------------------------

void tTntTrackBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) fRightButtonDown = true;
  QSlider::mousePressEvent(event);
}

void tTntTrackBar::mouseReleaseEvent(QMouseEvent* event) {
  QSlider::mouseReleaseEvent(event);
  if (event->button() == Qt::RightButton) fRightButtonDown = false;
  emit mouseReleased();
  if (fMenuHeldBack && event->button() == Qt::RightButton) {
    fMenuHeldBack = false;
    // Now the menu: ignored here, the request travels up to the window.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, event->position().toPoint(), event->globalPosition().toPoint(),
                           event->modifiers());
    QCoreApplication::sendEvent(this, &menu);
  }
}

void tTntTrackBar::contextMenuEvent(QContextMenuEvent* event) {
  if (event->reason() == QContextMenuEvent::Mouse && fRightButtonDown) {
    fMenuHeldBack = true;
    event->accept();
    return;
  }
  event->ignore();
}

TTopBar::TTopBar(QWidget* parent) : QWidget(parent) {
  const Qt::Alignment align[4] = {Qt::AlignRight | Qt::AlignVCenter, Qt::AlignCenter, Qt::AlignCenter,
                                  Qt::AlignLeft | Qt::AlignVCenter};
  for (int i = 0; i < 4; ++i) {
    fPanels[i] = new QLabel(this);
    fPanels[i]->setAlignment(align[i]);
    fPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    fPanels[i]->setTextInteractionFlags(Qt::NoTextInteraction);
    fPanels[i]->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  setFixedHeight(kTopBarHeight);
}

void TTopBar::SetPanel(int index, const QString& text) { fPanels[index]->setText(text); }
QString TTopBar::Panel(int index) const { return fPanels[index]->text(); }

void TTopBar::resizeEvent(QResizeEvent*) {
  int x = 0;
  for (int i = 0; i < 3; ++i) {
    fPanels[i]->setGeometry(x, 0, kPanelWidths[i], height());
    x += kPanelWidths[i];
  }
  // The last panel is 50 wide at least and extends to the right edge.
  fPanels[3]->setGeometry(x, 0, std::max(50, width() - x), height());
}

void TTopBar::mouseDoubleClickEvent(QMouseEvent* event) {
  QWidget::mouseDoubleClickEvent(event);
  emit doubleClicked();
}

// ---------------------------------------------------------------------------

TForm1::TForm1(std::unique_ptr<TDialogs> dialogs, const std::vector<std::filesystem::path>& args)
    : fDialogs(std::move(dialogs)) {
  setWindowFlag(Qt::WindowStaysOnTopHint);
  QFont font("Lucida Sans");
  font.setPixelSize(13);
  setFont(font);
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(576, 488);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  TopBar = new TTopBar(this);
  TntTrackBar1 = new tTntTrackBar(Qt::Horizontal, TopBar);
  TntTrackBar1->setGeometry(8, 4, 145, 25);
  TntTrackBar1->setRange(1, 100);
  TntTrackBar1->setTickInterval(10);
  TntTrackBar1->setTickPosition(QSlider::TicksBelow);
  TntTrackBar1->setValue(50);
  Image = new tTNTImageRect(fDisplay, this);
  CN = new TClipNote(this);
  CN->OnClipboardChange = [this](TClipNote&) { CNClipboardChange(); };
  fDisplay.OnChange = [this](TPicture&) { Image->update(); };

  TntPopupMenu1 = new QMenu(this);
  auto item = [&](const char* caption, QKeySequence shortcut, int tag, void (TForm1::*handler)()) {
    QAction* a = TntPopupMenu1->addAction(QString::fromUtf8(caption));
    a->setShortcut(shortcut);
    a->setData(tag);
    if (handler) connect(a, &QAction::triggered, this, handler);
    addAction(a);  // shortcuts work whether or not the menu was opened
    return a;
  };
  Resizetoview1 = item("Resize to current view", QKeySequence(Qt::CTRL | Qt::Key_R), 1, &TForm1::Resizetoview1Click);
  Resizeto1 = item("   Resize to...", QKeySequence(), 1, &TForm1::Resizeto1Click);
  Rotateright1 = item("Rotate right", QKeySequence(Qt::CTRL | Qt::Key_Right), 1, &TForm1::Rotateright1Click);
  Rotateleft1 = item("Rotate left", QKeySequence(Qt::CTRL | Qt::Key_Left), 1, &TForm1::Rotateleft1Click);
  TntPopupMenu1->addSeparator();
  Load1 = item("Load ", QKeySequence(Qt::CTRL | Qt::Key_L), 0, &TForm1::Load1Click);
  Reload1 = item("Reload", QKeySequence(Qt::CTRL | Qt::Key_Z), 1, &TForm1::Reload1Click);
  Save1 = item("Save", QKeySequence(Qt::CTRL | Qt::Key_S), 1, &TForm1::Save1Click);
  Saveas1 = item("   Save as...", QKeySequence(), 1, &TForm1::Saveas1Click);
  Copy1 = item("Copy", QKeySequence(Qt::CTRL | Qt::Key_C), 1, &TForm1::Copy1Click);
  Opensourcefile1 = item("Open source file", QKeySequence(Qt::CTRL | Qt::Key_O), 1, &TForm1::Opensourcefile1Click);
  TntPopupMenu1->addSeparator();
  AddEncodingMenu();
  Clipboard1 = item("Watch clipboard ", QKeySequence(), 0, nullptr);
  Autosave1 = item("Auto save", QKeySequence(), 0, nullptr);
  OWrite = item("Allow overwrite", QKeySequence(), 0, nullptr);
  AutoOrient1 = item("Auto-orient", QKeySequence(), 0, nullptr);
  ColorManagement1 = item("Colour management", QKeySequence(), 0, nullptr);
  KeepMetadata1 = item("Keep metadata", QKeySequence(), 0, nullptr);
  EXIT1 = item("EXIT", QKeySequence(Qt::Key_Escape), 0, &TForm1::EXIT1Click);
  for (QAction* check : {Clipboard1, Autosave1, OWrite, AutoOrient1, ColorManagement1, KeepMetadata1})
    check->setCheckable(true);
  // Upright and colour-true by default; metadata only on request.
  AutoOrient1->setChecked(true);
  ColorManagement1->setChecked(true);
  for (QAction* setting : {AutoOrient1, ColorManagement1, KeepMetadata1})
    connect(setting, &QAction::toggled, this, &TForm1::LoadSettingChanged);
  connect(Clipboard1, &QAction::toggled, this, [this](bool on) { CN->SetActive(on); });
  connect(TntPopupMenu1, &QMenu::aboutToShow, this, &TForm1::TntPopupMenu1Popup);

  connect(TntTrackBar1, &QSlider::valueChanged, this, &TForm1::TntTrackBar1Change);
  connect(TntTrackBar1, &tTntTrackBar::mouseReleased, this, &TForm1::TntTrackBar1MouseUp);
  connect(Image, &tTNTImageRect::doubleClicked, this, &TForm1::ImageDblClick);
  connect(TopBar, &TTopBar::doubleClicked, this, [this] {
    if (Opensourcefile1->isEnabled()) Opensourcefile1->trigger();
  });

  setWindowTitle(QString::fromStdString(VersionCaption()));
  setAcceptDrops(true);
  TntTrackBar1Change(TntTrackBar1->value());
  if (!args.empty()) {
    fSourcePath = args.front();
    LoadSourceFile(false);
  }
}

TForm1::~TForm1() {
  // The view borrows the display picture: stop its notifications first.
  fDisplay.OnChange = nullptr;
}

template <typename F>
void TForm1::Command(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    fDialogs->ShowError(this, QString::fromUtf8(e.what()));
  }
}

TJPEGImage* TForm1::HeldJpeg() { return dynamic_cast<TJPEGImage*>(fHeld.Graphic()); }

void TForm1::ShowJpegSize(int64_t bytes) { TopBar->SetPanel(1, KBText(bytes)); }

void TForm1::resizeEvent(QResizeEvent*) {
  TopBar->setGeometry(0, 0, width(), kTopBarHeight);
  Image->setGeometry(0, kTopBarHeight, width(), std::max(0, height() - kTopBarHeight));
  TntFormResize();
}

void TForm1::contextMenuEvent(QContextMenuEvent* event) { TntPopupMenu1->popup(event->globalPos()); }

void TForm1::TntPopupMenu1Popup() {
  const bool loaded = !fSourcePath.empty();
  for (QAction* a : TntPopupMenu1->actions())
    if (a->data().toInt() == 1) a->setEnabled(loaded);
}

void TForm1::TntFormResize() {
  if (const TGraphic* shown = fDisplay.Graphic())
    setWindowTitle(QString("%1 x %2 (%3 x %4)")
                       .arg(Image->ViewWidth())
                       .arg(Image->ViewHeight())
                       .arg(shown->Width())
                       .arg(shown->Height()));
}

void TForm1::ImageDblClick() {
  Image->SetProportional(!Image->Proportional());
  TntFormResize();
}

void TForm1::LoadSourceFile(bool autoSave) {
  {
    TBusy busy;
    try {
      fHeld.SetGraphic(nullptr);
      fDisplay.SetGraphic(nullptr);
      TopBar->SetPanel(1, QString());
      TopBar->SetPanel(2, QString());
      std::vector<std::string> warnings;
      const int64_t size =
          SqueezeFile(fSourcePath, fHeld, &fDisplay, TntTrackBar1->value(), SqueezeOptions(), &warnings);
      TopBar->SetPanel(1, KBText(size));
      // What the metadata could not give follows the path.
      QString path = DisplayName(fSourcePath);
      for (const std::string& w : warnings) path += QStringLiteral("  \u2014  ") + QString::fromStdString(w);
      TopBar->SetPanel(3, path);
      TopBar->SetPanel(2, KBText(SourceFileSize(fSourcePath)));
      TntFormResize();
    } catch (const std::exception&) {
      // A failed load shows only this; the failure's own text is not reported.
      TopBar->SetPanel(3, kLoadFailed);
    }
    if (autoSave) Command([this] { Save1Click(); });
  }
  Image->update();
}

TSqueezeOptions TForm1::SqueezeOptions() const {
  TSqueezeOptions options;
  options.autoOrient = AutoOrient1->isChecked();
  options.colorManagement = ColorManagement1->isChecked();
  options.keepMetadata = KeepMetadata1->isChecked();
  options.encode = EncodeSettings();
  return options;
}

void TForm1::LoadSettingChanged() {
  // Rotations and resizes of the working raster start over, as with Reload.
  if (HeldJpeg()) LoadSourceFile(false);
}

void TForm1::TntTrackBar1Change(int position) { TopBar->SetPanel(0, QString("%1  ").arg(position)); }

void TForm1::TntTrackBar1MouseUp() {
  TJPEGImage* held = HeldJpeg();
  if (!held) return;
  Command([&] {
    TBusy busy;
    ShowJpegSize(EncodeToView(*held, fDisplay, TntTrackBar1->value()));
  });
}

void TForm1::Load1Click() {
  std::filesystem::path name;
  if (fDialogs->OpenPicture(this, QString::fromStdString(OpenPictureFilter()), &name)) {
    fSourcePath = name;
    LoadSourceFile(false);
  }
}

void TForm1::Reload1Click() {
  if (!fSourcePath.empty()) LoadSourceFile(false);
}

void TForm1::Save1Click() {
  if (fSourcePath.empty()) return;
  Command([this] {
    const std::filesystem::path name =
        OWrite->isChecked() ? ChangeExt(fSourcePath, ".jpg") : NumberedJpegName(fSourcePath, ".jpg");
    fDisplay.SaveToFile(name);
  });
}

void TForm1::Saveas1Click() {
  if (!fDisplay.Graphic()) return;
  std::filesystem::path name;
  if (fDialogs->SavePicture(this, QString::fromStdString(PictureFilter(TJPEGImage::StaticClass())),
                            FolderPart(fSourcePath), &name))
    Command([&] { fDisplay.SaveToFile(name); });
}

void TForm1::Copy1Click() {
  if (!fDisplay.Graphic()) return;
  Command([this] { QGuiApplication::clipboard()->setImage(ImageOfGraphic(*fDisplay.Graphic()).copy()); });
}

void TForm1::Opensourcefile1Click() {
  if (!fSourcePath.empty()) fDialogs->OpenWithDefaultApplication(fSourcePath);
}

void TForm1::Rotateright1Click() { Rotate(RotateJpegRight); }
void TForm1::Rotateleft1Click() { Rotate(RotateJpegLeft); }

// A quarter turn of the working raster and a new encoding; neither the
// hourglass nor the caption change.
void TForm1::Rotate(void (*turn)(TJPEGImage&)) {
  TJPEGImage* held = HeldJpeg();
  if (!held) return;
  Command([&] {
    turn(*held);
    ShowJpegSize(EncodeToView(*held, fDisplay, TntTrackBar1->value()));
  });
}

void TForm1::Resizetoview1Click() {
  TJPEGImage* held = HeldJpeg();
  if (!held) return;
  Command([&] {
    TBusy busy;
    ResizeJpeg(*held, Image->ViewRect());
    ShowJpegSize(EncodeToView(*held, fDisplay, TntTrackBar1->value()));
    TntFormResize();
  });
}

void TForm1::Resizeto1Click() {
  if (!HeldJpeg() || !fResizeForm) return;
  if (fDialogs->ExecResizeDialog(*fResizeForm) != QDialog::Accepted) return;
  // The dialog may have reloaded the held picture.
  TJPEGImage* held = HeldJpeg();
  if (!held) return;
  Command([&] {
    TBusy busy;
    ResizeJpeg(*held, ResizeRect);
    ShowJpegSize(EncodeToView(*held, fDisplay, TntTrackBar1->value()));
    TntFormResize();
  });
}

void TForm1::EXIT1Click() { close(); }

// ---------------------------------------------------------------------------
// Encoder settings

void TForm1::AddEncodingMenu() {
  Encoding1 = TntPopupMenu1->addMenu(QStringLiteral("JPEG encoding"));
  auto check = [&](const char* caption) {
    QAction* a = Encoding1->addAction(QString::fromUtf8(caption));
    a->setCheckable(true);
    a->setData(0);  // never disabled: the settings hold for the next load too
    connect(a, &QAction::triggered, this, &TForm1::EncodingClick);
    return a;
  };
  Progressive1 = check("Progressive");
  Optimize1 = check("Optimized Huffman tables");
  Encoding1->addSeparator();
  Sampling420 = check("Chroma 4:2:0");
  Sampling422 = check("Chroma 4:2:2");
  Sampling444 = check("Chroma 4:4:4");
  auto* sampling = new QActionGroup(this);
  for (QAction* a : {Sampling420, Sampling422, Sampling444}) sampling->addAction(a);
  Sampling420->setChecked(true);
}

TJpegEncodeSettings TForm1::EncodeSettings() const {
  TJpegEncodeSettings s;
  s.progressive = Progressive1->isChecked();
  s.optimizeHuffman = Optimize1->isChecked();
  s.sampling = Sampling444->isChecked()   ? TChromaSampling::cs444
               : Sampling422->isChecked() ? TChromaSampling::cs422
                                          : TChromaSampling::cs420;
  return s;
}

void TForm1::EncodingClick() {
  TJPEGImage* held = HeldJpeg();
  if (!held) return;
  Command([&] {
    TBusy busy;
    held->SetEncodeSettings(EncodeSettings());
    ShowJpegSize(EncodeToView(*held, fDisplay, TntTrackBar1->value()));
  });
}

void TForm1::LoadDroppedFile(const std::filesystem::path& name) {
  if (!HasPictureExtension(name)) return;
  fSourcePath = name;
  LoadSourceFile(Autosave1->isChecked());
}

void TForm1::CNClipboardChange() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (!HasFileList(mime)) return;
  LoadDroppedFile(ClipboardFirstFile(mime));
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  event->acceptProposedAction();
  // Only the first file of a drop is used.
  if (!urls.isEmpty()) LoadDroppedFile(PathOfUrl(urls.first()));
}

}  // namespace kelprix
