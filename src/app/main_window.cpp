#include "app/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QScreen>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QTableWidget>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <signal.h>
#include <unistd.h>

#include "app/batch_form.h"
#include "app/clip_note.h"
#include "app/dialogs.h"
#include "app/image_rect.h"
#include "app/names.h"
#include "app/resize_dialog.h"
#include "app/work_queue.h"
#include "formats/registry.h"
#include "imaging/batch.h"
#include "imaging/goal.h"
#include "imaging/msssim.h"
#include "imaging/naming.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/exceptions.h"
#include "platform/fileinfo.h"
#include "platform/savefile.h"
#include "platform/stream.h"
#include "platform/version.h"

namespace kelprix {

namespace {

constexpr int kTopBarHeight = 32;
// Marks what our own Copy put on the clipboard, which the watcher leaves be.
const char* const kOwnCopyFormat = "application/x-kelprix-copy";
const int kPanelWidths[3] = {180, 80, 80};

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
  fCompare = new QLabel(this);
  fCompare->setAlignment(Qt::AlignCenter);
  fCompare->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  fCompare->setAttribute(Qt::WA_TransparentForMouseEvents);
  fCompare->hide();
  fProgress = new QProgressBar(this);
  fProgress->setTextVisible(false);
  fProgress->hide();
  setFixedHeight(kTopBarHeight);
}

void TTopBar::SetPanel(int index, const QString& text) {
  if (index == 3) fElideEnd = false;
  fTexts[index] = text;
  fPanels[index]->setToolTip(index == 3 ? text : QString());
  Arrange();
}

void TTopBar::SetCompareText(const QString& text) {
  fCompareText = text;
  fCompare->setText(text);
  fCompare->setVisible(!text.isEmpty());
  Arrange();
}

void TTopBar::SetToolTip(int index, const QString& text) { fPanels[index]->setToolTip(text); }

void TTopBar::ElidePathPanelAtTheEnd() {
  fElideEnd = true;
  Arrange();
}
QString TTopBar::ToolTip(int index) const { return fPanels[index]->toolTip(); }

QString TTopBar::Panel(int index) const { return fTexts[index]; }

void TTopBar::SetPath(const std::filesystem::path& path, const std::vector<std::string>& warnings) {
  // What the metadata could not give follows the path.
  QString text = DisplayName(path);
  for (const std::string& w : warnings) text += QStringLiteral("  \u2014  ") + QString::fromStdString(w);
  SetPanel(3, text);
}

void TTopBar::ShowProgress(int percent) {
  if (percent == -2) {
    fProgress->hide();
    return;
  }
  if (percent < 0) {
    fProgress->setRange(0, 0);  // busy, no percentage to show
  } else {
    fProgress->setRange(0, 100);
    fProgress->setValue(percent);
  }
  fProgress->show();
  fProgress->raise();
}

void TTopBar::resizeEvent(QResizeEvent*) { Arrange(); }

// The first three panels keep their widths unless their text needs more; the
// path panel takes the rest and, when the path is longer, shows both of its
// ends with an ellipsis between (the whole text is its tooltip).
void TTopBar::Arrange() {
  const QFontMetrics metrics(fPanels[0]->font());
  constexpr int kPadding = 12;
  int x = 0;
  for (int i = 0; i < 3; ++i) {
    fPanels[i]->setText(fTexts[i]);
    const int w = std::max(kPanelWidths[i], metrics.horizontalAdvance(fTexts[i]) + kPadding);
    fPanels[i]->setGeometry(x, 0, w, height());
    x += w;
  }
  if (!fCompareText.isEmpty()) {
    const int w = std::max(80, metrics.horizontalAdvance(fCompareText) + kPadding);
    fCompare->setGeometry(x, 0, w, height());
    x += w;
  }
  // The last panel is 50 wide at least and extends to the right edge.
  const int last = std::max(50, width() - x);
  fPanels[3]->setGeometry(x, 0, last, height());
  fPanels[3]->setText(
      metrics.elidedText(fTexts[3], fElideEnd ? Qt::ElideRight : Qt::ElideMiddle, std::max(0, last - kPadding)));
  constexpr int kBarWidth = 120, kBarHeight = 14;
  fProgress->setGeometry(width() - kBarWidth - 8, (height() - kBarHeight) / 2, kBarWidth, kBarHeight);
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

  fWork = std::make_unique<TWorkQueue>();
  connect(fWork.get(), &TWorkQueue::busyChanged, this, [this](bool busy) {
    if (busy)
      setCursor(Qt::BusyCursor);
    else
      unsetCursor();
  });
  TopBar = new TTopBar(this);
  connect(fWork.get(), &TWorkQueue::progress, TopBar, &TTopBar::ShowProgress);
  TntTrackBar1 = new tTntTrackBar(Qt::Horizontal, TopBar);
  TntTrackBar1->setGeometry(8, 4, 145, 25);
  TntTrackBar1->setRange(1, 100);
  TntTrackBar1->setTickInterval(10);
  TntTrackBar1->setTickPosition(QSlider::TicksBelow);
  TntTrackBar1->setValue(50);
  Image = new tTNTImageRect(fDisplay, this);
  CN = new TClipNote(this);
  CN->OnClipboardChange = [this](TClipNote&) { CNClipboardChange(); };
  Image->SetBefore(&fHeld);
  fDisplay.OnChange = [this](TPicture&) { Image->PicturesChanged(); };
  fHeld.OnChange = [this](TPicture&) { Image->PicturesChanged(); };
  connect(Image, &tTNTImageRect::viewChanged, this, [this] {
    TntFormResize();
    ShowSaving();
  });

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
  FitToSize1 = item("Fit to size...", QKeySequence(), 1, &TForm1::FitToSize1Click);
  AutoQuality1 = item("Auto quality", QKeySequence(), 1, &TForm1::AutoQuality1Click);
  TntPopupMenu1->addSeparator();
  Load1 = item("Load ", QKeySequence(Qt::CTRL | Qt::Key_L), 0, &TForm1::Load1Click);
  Reload1 = item("Reload", QKeySequence(Qt::CTRL | Qt::Key_Z), 1, &TForm1::Reload1Click);
  Save1 = item("Save", QKeySequence(Qt::CTRL | Qt::Key_S), 1, &TForm1::Save1Click);
  Saveas1 = item("   Save as...", QKeySequence(), 1, &TForm1::Saveas1Click);
  Copy1 = item("Copy", QKeySequence(Qt::CTRL | Qt::Key_C), 1, &TForm1::Copy1Click);
  Paste1 = item("Paste", QKeySequence(Qt::CTRL | Qt::Key_V), 0, &TForm1::Paste1Click);
  Opensourcefile1 = item("Open source file", QKeySequence(Qt::CTRL | Qt::Key_O), 1, &TForm1::Opensourcefile1Click);
  TntPopupMenu1->addSeparator();
  AddEncodingMenu();
  AddViewMenu();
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
  // The worker first: no job may outlive the pictures.
  fWork.reset();
  delete fBatch;
  // The view borrows the display picture: stop its notifications first.
  fDisplay.OnChange = nullptr;
  fHeld.OnChange = nullptr;
  // The files of Copy and Paste go with the window.
  if (!fClipFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(fClipFolder, ec);
  }
}

template <typename F>
void TForm1::Command(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    fDialogs->ShowError(this, QString::fromUtf8(e.what()));
  }
}

void TForm1::ShowError(const std::string& text) { fDialogs->ShowError(this, QString::fromUtf8(text)); }

TJPEGImage* TForm1::HeldJpeg() { return dynamic_cast<TJPEGImage*>(fHeld.Graphic()); }

void TForm1::ShowJpegSize(int64_t bytes) {
  TopBar->SetPanel(1, KBText(bytes));
  fJpegBytes = bytes;
  ShowSaving();
}

// While a compare view is on, the status bar says how much of the source
// file's size the encoding saves.
void TForm1::ShowSaving() {
  const bool comparing = Image->Compare() != tTNTImageRect::TCompare::cpNone || Image->ShowingBefore();
  if (!comparing || !fDisplay.Graphic() || fSourceBytes <= 0) {
    TopBar->SetCompareText(QString());
    return;
  }
  const double saved = 100.0 * (1.0 - static_cast<double>(fJpegBytes) / static_cast<double>(fSourceBytes));
  TopBar->SetCompareText(QString("%1% saved").arg(saved, 0, 'f', 1));
}

void TForm1::WaitForWork() { fWork->WaitIdle(); }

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

namespace {

// Decodes the display picture's bytes where the work runs, so that the view
// paints it without decoding on the GUI thread.
void DecodeForView(const TPicture& display) {
  if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(display.Graphic())) jpeg->Bitmap();
}

// The display picture of an encoding of `held` at `quality`, decoded.
struct TEncoded {
  std::shared_ptr<TPicture> shown = std::make_shared<TPicture>();
  int64_t size = 0;
};
TEncoded EncodeDecoded(TJPEGImage& held, int quality) {
  TEncoded e;
  e.size = EncodeToView(held, *e.shown, quality);
  DecodeForView(*e.shown);
  return e;
}

}  // namespace

// The load runs as a job: the pictures and the size panels are emptied when
// its turn comes, the file is read, drawn and encoded on the worker, and the
// results reach the window at the end. A newer load cancels it.
void TForm1::LoadSourceFile(bool autoSave) {
  const std::filesystem::path path = fSourcePath;
  Image->SetHint(false);
  fWork->Submit(
      TWorkQueue::TKind::wkLoad,
      [this, path, autoSave]() -> TWorkQueue::TWork {
        fHeld.SetGraphic(nullptr);
        fDisplay.SetGraphic(nullptr);
        TopBar->SetPanel(1, QString());
        TopBar->SetPanel(2, QString());
        TSqueezeOptions options = SqueezeOptions();
        const int quality = TntTrackBar1->value();
        return [this, path, autoSave, options, quality](TJobControl& control) -> TWorkQueue::TFinish {
          const TLoadProgress progress = [&control](int percent) {
            control.ThrowIfCancelled();
            control.SetProgress(percent);
          };
          auto held = std::make_shared<TPicture>();
          TEncoded encoded;
          auto warnings = std::make_shared<std::vector<std::string>>();
          encoded.size = SqueezeFile(path, *held, encoded.shown.get(), quality, options, warnings.get(), progress);
          control.ThrowIfCancelled();
          DecodeForView(*encoded.shown);
          const int64_t sourceSize = SourceFileSize(path);
          return [this, path, autoSave, held, encoded, warnings, sourceSize] {
            fHeld.SetGraphic(held->Graphic());
            fDisplay.SetGraphic(encoded.shown->Graphic());
            ShowJpegSize(encoded.size);
            TopBar->SetPath(path, *warnings);
            fPathPanel = TopBar->Panel(3);
            TopBar->SetPanel(2, KBText(sourceSize));
            fSourceBytes = sourceSize;
            ShowSaving();
            TntFormResize();
            Image->update();
            if (autoSave) Save1Click();
          };
        };
      },
      [this, path, autoSave](const std::string& reason) {
        ShowLoadFailure(path, reason);
        if (autoSave) Save1Click();
      });
}

// A failed load says why: the failure's text and the file's name after the
// failure text, the whole path and the text in the tooltip; the caption no
// longer shows the sizes of the picture before.
void TForm1::ShowLoadFailure(const std::filesystem::path& path, const std::string& reason) {
  fHeld.SetGraphic(nullptr);
  fDisplay.SetGraphic(nullptr);
  TopBar->SetPanel(1, QString());
  TopBar->SetPanel(2, QString());
  const QString why = QString::fromUtf8(reason);
  TopBar->SetPanel(3, QString(kLoadFailed) + QStringLiteral("  \u2014  ") + DisplayName(path.filename()) +
                          QStringLiteral(": ") + why);
  TopBar->SetToolTip(3, DisplayName(path) + QStringLiteral("\n") + why);
  // The failure and the file's name first; the rest of the reason may go.
  TopBar->ElidePathPanelAtTheEnd();
  fPathPanel = TopBar->Panel(3);
  setWindowTitle(QString::fromStdString(VersionCaption()));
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

// Every change of the slider, by mouse, keys or wheel, encodes at the new
// position; queued encodings that have not started yet give way to it.
void TForm1::TntTrackBar1Change(int position) {
  TopBar->SetPanel(0, QString("%1  ").arg(position));
  if (fWork) QueueEncode(TWorkQueue::TKind::wkEncode, nullptr);
}

void TForm1::TntTrackBar1MouseUp() { QueueEncode(TWorkQueue::TKind::wkEncode, nullptr); }

// An encoding of the held picture at the slider's position when its turn
// comes, after `change` (run then, on the GUI thread, on the held picture)
// and the work's `edit` (on the worker, on a copy of the held picture, which
// then becomes the held picture). `after` runs once the results are shown.
void TForm1::QueueEncode(TWorkQueue::TKind kind, std::function<void(TJPEGImage&)> edit,
                         std::function<bool(TJPEGImage&)> change, std::function<void()> after) {
  fWork->Submit(
      kind,
      [this, edit, change, after]() -> TWorkQueue::TWork {
        TJPEGImage* current = HeldJpeg();
        if (!current) return {};
        if (change) {
          if (!change(*current)) return {};
          // A dialog may have replaced the held picture.
          if (!(current = HeldJpeg())) return {};
        }
        auto held = std::make_shared<TJPEGImage>(*current);
        const int quality = TntTrackBar1->value();
        return [this, held, quality, edit, after](TJobControl&) -> TWorkQueue::TFinish {
          if (edit) edit(*held);
          TEncoded encoded = EncodeDecoded(*held, quality);
          return [this, held, encoded, edit, after] {
            if (edit) fHeld.SetGraphic(held.get());
            fDisplay.SetGraphic(encoded.shown->Graphic());
            fEncodedQuality = held->CompressionQuality();
            ShowJpegSize(encoded.size);
            if (after) after();
          };
        };
      },
      [this](const std::string& text) { ShowError(text); });
}

void TForm1::Load1Click() {
  std::vector<std::filesystem::path> names;
  if (!fDialogs->OpenPictures(this, QString::fromStdString(OpenPictureFilter()), &names)) return;
  if (names.size() > 1) {
    OpenFiles(names);
    return;
  }
  fSourcePath = names.front();
  LoadSourceFile(false);
}

void TForm1::Reload1Click() {
  if (!fSourcePath.empty()) LoadSourceFile(false);
}

// Saves wait for the work before them, so that the file holds the encoding
// of the quality the slider shows.
void TForm1::Save1Click() {
  if (fSourcePath.empty()) return;
  // A pasted picture has no folder of its own to be saved beside.
  if (IsPasted()) {
    Saveas1Click();
    return;
  }
  fWork->Submit(
      TWorkQueue::TKind::wkSave,
      [this]() -> TWorkQueue::TWork {
        if (!fDisplay.Graphic() || fSourcePath.empty()) return {};
        const std::filesystem::path name =
            OWrite->isChecked() ? ChangeExt(fSourcePath, ".jpg") : NumberedJpegName(fSourcePath, ".jpg");
        fDisplay.SaveToFile(name);
        ShowSaved(name);
        return {};
      },
      [this](const std::string& text) { ShowError(text); });
}

// The name a save wrote follows the path.
void TForm1::ShowSaved(const std::filesystem::path& name) {
  TopBar->SetPanel(3, fPathPanel + QStringLiteral("  \u2014  Saved ") + DisplayName(name.filename()));
  TopBar->SetToolTip(3, TopBar->ToolTip(3) + QStringLiteral("\nSaved ") + DisplayName(name));
}

// The dialog proposes NAME.jpg in the source's folder; a name typed without
// an extension gets ".jpg".
void TForm1::Saveas1Click() {
  fWork->Submit(
      TWorkQueue::TKind::wkSave,
      [this]() -> TWorkQueue::TWork {
        if (!fDisplay.Graphic()) return {};
        std::filesystem::path name;
        const std::filesystem::path folder =
            IsPasted() ? ToPath(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
                       : FolderPart(fSourcePath);
        if (fDialogs->SavePicture(this, QString::fromStdString(PictureFilter(TJPEGImage::StaticClass())), folder,
                                  ChangeExt(fSourcePath, ".jpg").filename(), &name)) {
          if (!name.has_extension()) name += ".jpg";
          fDisplay.SaveToFile(name);
          ShowSaved(name);
        }
        return {};
      },
      [this](const std::string& text) { ShowError(text); });
}

// The bitmap, and the JPEG as a file (for mail and chat, which take files):
// NAME.jpg in the clip folder, named after the source.
void TForm1::Copy1Click() {
  fWork->Submit(
      TWorkQueue::TKind::wkSave,
      [this]() -> TWorkQueue::TWork {
        if (!fDisplay.Graphic()) return {};
        auto* mime = new QMimeData;
        mime->setImageData(ImageOfGraphic(*fDisplay.Graphic()).copy());
        mime->setData(kOwnCopyFormat, QByteArray("1"));
        if (const auto* jpeg = dynamic_cast<const TJPEGImage*>(fDisplay.Graphic())) {
          try {
            const std::filesystem::path file = ClipFolder() / ChangeExt(fSourcePath.filename(), ".jpg");
            SaveBytesAtomically(file, jpeg->Data());
            const QUrl url = UrlOfPath(file);
            mime->setUrls({url});
            mime->setData("x-special/gnome-copied-files", "copy\n" + url.toEncoded());
          } catch (const std::exception& e) {
            // The bitmap alone, then; say why the file is missing.
            ShowNote(QString::fromUtf8(e.what()));
          }
        }
        QGuiApplication::clipboard()->setMimeData(mime);
        return {};
      },
      [this](const std::string& text) { ShowError(text); });
}

// A copied file list loads as a drop would; a bitmap loads through a PNG
// file of its own in the clip folder.
void TForm1::Paste1Click() {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (HasFileList(mime) && OpenFiles(ClipboardFiles(mime))) return;
  if (mime && mime->hasImage()) {
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (!image.isNull()) {
      try {
        const std::filesystem::path file = ClipFolder() / "Pasted.png";
        QByteArray png;
        {
          QBuffer buffer(&png);
          buffer.open(QIODevice::WriteOnly);
          if (!image.save(&buffer, "PNG")) throw Exception("The pasted picture could not be stored.");
        }
        SaveBytesAtomically(
            file, std::span(reinterpret_cast<const uint8_t*>(png.constData()), static_cast<size_t>(png.size())));
        fPastedFile = file;
        fSourcePath = file;
        LoadSourceFile(false);
      } catch (const std::exception& e) {
        ShowError(e.what());
      }
      return;
    }
  }
  ShowNote(QStringLiteral("Nothing to paste: the clipboard holds no picture."));
}

namespace {

// The clip folders of windows that ended without removing theirs (killed,
// crashed): a folder "clip-PID" whose process is gone.
void RemoveFoldersOfEndedWindows(const std::filesystem::path& root) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("clip-", 0) != 0 || name.size() > 15) continue;
    char* stop = nullptr;
    const long pid = std::strtol(name.c_str() + 5, &stop, 10);
    if (pid <= 0 || *stop != '\0' || pid == getpid()) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

std::filesystem::path TForm1::ClipFolder() {
  if (fClipFolder.empty()) {
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty()) base = QDir::tempPath();
    // One folder per running window, so that one window's exit never takes
    // away the file another one has put on the clipboard.
    const std::filesystem::path root = ToPath(base) / "kelprix";
    const std::filesystem::path folder = root / ("clip-" + std::to_string(static_cast<long long>(getpid())));
    RemoveFoldersOfEndedWindows(root);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw EFCreateError("Cannot create folder \"" + folder.string() + "\". " + ec.message());
    fClipFolder = folder;
  }
  return fClipFolder;
}

void TForm1::ShowNote(const QString& text) {
  TopBar->SetPanel(3, fPathPanel.isEmpty() ? text : fPathPanel + QStringLiteral("  \u2014  ") + text);
}

void TForm1::Opensourcefile1Click() {
  if (!fSourcePath.empty()) fDialogs->OpenWithDefaultApplication(fSourcePath);
}

// A quarter turn of the working raster and a new encoding; the caption stays.
void TForm1::Rotateright1Click() {
  QueueEncode(TWorkQueue::TKind::wkEdit, [](TJPEGImage& h) { RotateJpegRight(h); });
}
void TForm1::Rotateleft1Click() {
  QueueEncode(TWorkQueue::TKind::wkEdit, [](TJPEGImage& h) { RotateJpegLeft(h); });
}

void TForm1::Resizetoview1Click() {
  if (!HeldJpeg()) return;
  // The view's rectangle when the command is given.
  const TRect r = Image->ViewRect();
  QueueEncode(
      TWorkQueue::TKind::wkEdit, [r](TJPEGImage& h) { ResizeJpeg(h, r); }, nullptr, [this] { TntFormResize(); });
}

void TForm1::Resizeto1Click() {
  if (!HeldJpeg() || !fResizeForm) return;
  // The dialog opens when the work before it has finished, so that it sees
  // the held picture as that work left it; it may reload the held picture.
  auto target = std::make_shared<TRect>();
  QueueEncode(
      TWorkQueue::TKind::wkEdit, [target](TJPEGImage& h) { ResizeJpeg(h, *target); },
      [this, target](TJPEGImage&) {
        if (!fResizeForm || fDialogs->ExecResizeDialog(*fResizeForm) != QDialog::Accepted) return false;
        *target = ResizeRect;
        return true;
      },
      [this] { TntFormResize(); });
}

// ---------------------------------------------------------------------------
// Squeezing to a goal

namespace {

// The display picture of encoded `bytes`, decoded.
std::shared_ptr<TPicture> ShownBytes(std::vector<uint8_t> bytes, int quality) {
  TMemoryStream stream(std::move(bytes));
  auto jpeg = std::make_unique<TJPEGImage>();
  jpeg->SetCompressionQuality(quality);
  jpeg->LoadFromStream(stream);
  auto shown = std::make_shared<TPicture>();
  shown->TakeGraphic(std::move(jpeg));
  DecodeForView(*shown);
  return shown;
}

}  // namespace

void TForm1::ShowGoal(const std::shared_ptr<TPicture>& shown, int quality, int64_t bytes, const QString& note) {
  // The slider shows the quality without encoding again.
  {
    const QSignalBlocker block(TntTrackBar1);
    TntTrackBar1->setValue(quality);
  }
  TopBar->SetPanel(0, QString("%1  ").arg(quality));
  fDisplay.SetGraphic(shown->Graphic());
  fEncodedQuality = quality;
  ShowJpegSize(bytes);
  TopBar->SetPanel(3, fPathPanel + QStringLiteral("  \u2014  ") + note);
  Image->update();
}

namespace {

// A search to a goal on the worker: it ends at the next round once its job
// is cancelled (Esc, or a newer load), and its progress bar grows with the
// candidates tried (a search seldom takes more than a dozen).
TGoalTuning GoalTuning(TJobControl& control) {
  TGoalTuning tuning;
  tuning.onRound = [&control](int encodes) {
    control.ThrowIfCancelled();
    control.SetProgress(std::min(95, encodes * 100 / (encodes + 6)));
  };
  return tuning;
}

}  // namespace

void TForm1::FitToSize1Click() {
  if (!HeldJpeg()) return;
  QString answer = fFitAnswer;
  if (!fDialogs->AskText(this, QStringLiteral("Fit to size"),
                         QStringLiteral("Largest JPEG size in bytes, or with K or M (500K, 1.5M):"), &answer))
    return;
  const std::optional<int64_t> budget = ParseByteSize(answer.trimmed().toStdString());
  if (!budget) {
    ShowError(QStringLiteral("\"%1\" is no size: write bytes, or a number with K or M (500K, 1.5M).")
                  .arg(answer)
                  .toStdString());
    return;
  }
  fFitAnswer = answer.trimmed();
  fWork->Submit(
      TWorkQueue::TKind::wkEncode,
      [this, budget = *budget]() -> TWorkQueue::TWork {
        TJPEGImage* current = HeldJpeg();
        if (!current) return {};
        auto held = std::make_shared<TJPEGImage>(*current);
        return [this, held, budget](TJobControl& control) -> TWorkQueue::TFinish {
          TSizeFit fit = FitQualityToSize(*held, budget, GoalTuning(control));
          if (!fit.fits) {
            const auto quality1 = static_cast<int64_t>(fit.bytes.size());
            return [this, budget, quality1] { OfferSmallerSize(budget, quality1); };
          }
          const auto bytes = static_cast<int64_t>(fit.bytes.size());
          std::shared_ptr<TPicture> shown = ShownBytes(std::move(fit.bytes), fit.quality);
          return [this, shown, fit = fit.quality, bytes, budget] {
            ShowGoal(shown, fit, bytes,
                     QStringLiteral("Quality %1 fits %2").arg(fit).arg(QString::fromStdString(FormatKB(budget))));
          };
        };
      },
      [this](const std::string& text) { ShowError(text); });
}

void TForm1::OfferSmallerSize(int64_t budget, int64_t quality1Bytes) {
  QString answer = fFloorAnswer;
  const QString question =
      QStringLiteral("Not even quality 1 fits %1 (it takes %2).\nMake the picture as large as fits at quality:")
          .arg(QString::fromStdString(FormatKB(budget)), QString::fromStdString(FormatKB(quality1Bytes)));
  if (!fDialogs->AskText(this, QStringLiteral("Fit to size"), question, &answer)) return;
  bool number = false;
  const int floor = answer.trimmed().toInt(&number);
  if (!number || floor < 1 || floor > 100) {
    ShowError(QStringLiteral("\"%1\" is no quality: write a whole number from 1 to 100.").arg(answer).toStdString());
    return;
  }
  fFloorAnswer = answer.trimmed();
  fWork->Submit(
      TWorkQueue::TKind::wkEdit,
      [this, budget, floor]() -> TWorkQueue::TWork {
        TJPEGImage* current = HeldJpeg();
        if (!current) return {};
        auto held = std::make_shared<TJPEGImage>(*current);
        return [this, held, budget, floor](TJobControl& control) -> TWorkQueue::TFinish {
          const TScaleFit scale = FitScaleToSize(*held, budget, floor, GoalTuning(control));
          if (!scale.fits)
            throw Exception("Does not fit in " + FormatKB(budget) + " at quality " + std::to_string(floor) +
                            ", at any size.");
          ResizeJpeg(*held, Rect(0, 0, scale.width, scale.height));
          TEncoded encoded = EncodeDecoded(*held, floor);
          return [this, held, encoded, floor, scale] {
            fHeld.SetGraphic(held.get());
            ShowGoal(encoded.shown, floor, encoded.size,
                     QStringLiteral("%1 x %2 fits at quality %3").arg(scale.width).arg(scale.height).arg(floor));
            TntFormResize();
          };
        };
      },
      [this](const std::string& text) { ShowError(text); });
}

void TForm1::AutoQuality1Click() {
  fWork->Submit(
      TWorkQueue::TKind::wkEncode,
      [this]() -> TWorkQueue::TWork {
        TJPEGImage* current = HeldJpeg();
        if (!current) return {};
        auto held = std::make_shared<TJPEGImage>(*current);
        return [this, held](TJobControl& control) -> TWorkQueue::TFinish {
          TScoreFit fit = FitQualityToScore(*held, kDefaultAutoScore, 100, GoalTuning(control));
          const auto bytes = static_cast<int64_t>(fit.bytes.size());
          std::shared_ptr<TPicture> shown = ShownBytes(std::move(fit.bytes), fit.quality);
          return [this, shown, quality = fit.quality, score = fit.score, bytes] {
            ShowGoal(shown, quality, bytes,
                     QStringLiteral("Auto quality %1, score %2").arg(quality).arg(score, 0, 'f', 4));
          };
        };
      },
      [this](const std::string& text) { ShowError(text); });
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

// The "View" submenu: zoom and the compare views, each with its key.
void TForm1::AddViewMenu() {
  View1 = TntPopupMenu1->addMenu(QStringLiteral("View"));
  auto add = [&](const char* caption, QKeySequence key, auto handler) {
    QAction* a = View1->addAction(QString::fromUtf8(caption));
    a->setShortcut(key);
    a->setData(0);
    connect(a, &QAction::triggered, this, handler);
    addAction(a);
    return a;
  };
  ZoomFit1 = add("Zoom to fit", QKeySequence(Qt::Key_F), [this] { Image->ZoomToFit(); });
  ZoomActual1 = add("Actual size (1:1)", QKeySequence(Qt::Key_1), [this] { Image->ZoomActualSize(); });
  ZoomIn1 = add("Zoom in", QKeySequence(Qt::Key_Plus), [this] { Image->ZoomBy(1.25); });
  ZoomOut1 = add("Zoom out", QKeySequence(Qt::Key_Minus), [this] { Image->ZoomBy(0.8); });
  View1->addSeparator();
  CompareSplit1 = add("Compare: split before | after", QKeySequence(Qt::Key_V), [this](bool on) {
    CompareDifference1->setChecked(false);
    Image->SetCompare(on ? tTNTImageRect::TCompare::cpSplit : tTNTImageRect::TCompare::cpNone);
  });
  CompareDifference1 = add("Compare: difference", QKeySequence(Qt::Key_X), [this](bool on) {
    CompareSplit1->setChecked(false);
    Image->SetCompare(on ? tTNTImageRect::TCompare::cpDifference : tTNTImageRect::TCompare::cpNone);
  });
  CompareFlip1 =
      add("Compare: show before (flip)", QKeySequence(Qt::Key_B), [this](bool on) { Image->SetShowBefore(on); });
  for (QAction* a : {CompareSplit1, CompareDifference1, CompareFlip1}) a->setCheckable(true);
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
  QueueEncode(TWorkQueue::TKind::wkEdit, nullptr, [this](TJPEGImage& held) {
    held.SetEncodeSettings(EncodeSettings());
    return true;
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
  // Our own Copy: its file is the picture shown already.
  if (mime->hasFormat(kOwnCopyFormat)) return;
  LoadDroppedFile(ClipboardFirstFile(mime));
}

bool TForm1::OpenFiles(const std::vector<std::filesystem::path>& names) {
  if (names.empty()) return false;
  if (names.size() == 1 && FileKindOf(names.front()) != TFileKind::fkDirectory) {
    if (!HasPictureExtension(names.front())) return false;
    LoadDroppedFile(names.front());
    return true;
  }
  // Folders give the picture files directly in them, in name order.
  std::vector<std::filesystem::path> files;
  bool folders = false;
  for (const std::filesystem::path& name : names) {
    if (FileKindOf(name) == TFileKind::fkDirectory) {
      folders = true;
      for (const TBatchItem& item : ListInputs({name}, false, std::nullopt).items)
        if (item.error.empty()) files.push_back(item.file);
    } else if (HasPictureExtension(name)) {
      files.push_back(name);
    }
  }
  if (files.empty()) return false;
  if (files.size() == 1 && !folders) {
    LoadDroppedFile(files.front());
    return true;
  }
  if (!fBatch) {
    fBatch = new TBatchForm(this);
    connect(fBatch, &TBatchForm::fileChosen, this, [this](const std::filesystem::path& file) {
      fSourcePath = file;
      LoadSourceFile(false);
    });
  }
  TBatchForm::TSettings settings;
  settings.quality = TntTrackBar1->value();
  settings.options = SqueezeOptions();
  settings.overwrite = OWrite->isChecked();
  fBatch->Start(files, settings);
  fBatch->show();
  fBatch->raise();
  // The first file shows in the window.
  fBatch->Table->selectRow(0);
  return true;
}

void TForm1::OpenHandedFiles(const std::vector<std::filesystem::path>& names) {
  OpenFiles(names);
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  event->acceptProposedAction();
  std::vector<std::filesystem::path> names;
  for (const QUrl& url : urls)
    if (std::filesystem::path name = PathOfUrl(url); !name.empty()) names.push_back(std::move(name));
  OpenFiles(names);
}

}  // namespace kelprix
