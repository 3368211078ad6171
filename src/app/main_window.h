// TForm1: the main window. A status bar across the top with the quality slider
// over its left end, the picture view below, and every command in the popup
// menu (right button anywhere) and its shortcuts. It owns the held picture (the
// working raster every encoding starts from), the display picture (the latest
// encoding, which the view shows decoded), the source path and the last target
// rectangle of the resize dialog.
#pragma once

#include <QLabel>
#include <QSlider>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/work_queue.h"
#include "imaging/squeeze.h"
#include "jpeg/jpegimage.h"
#include "platform/graphic.h"

class QAction;
class QMenu;
class QProgressBar;

namespace kelprix {

class TBatchForm;
class TClipNote;
class TDialogs;
class TJPEGImage;
class TresizeForm;
class tTNTImageRect;

// The quality slider; it reports the release of any mouse button pressed on
// it. Where the desktop opens context menus on the press of the right button,
// the slider holds the window's menu back until the release has been reported,
// so that the menu cannot swallow the release.
class tTntTrackBar : public QSlider {
  Q_OBJECT

 public:
  using QSlider::QSlider;

 signals:
  void mouseReleased();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  bool fRightButtonDown = false;
  bool fMenuHeldBack = false;
};

// The status bar: four panels (slider position, JPEG size, source size, path).
class TTopBar : public QWidget {
  Q_OBJECT

 public:
  explicit TTopBar(QWidget* parent);
  void SetPanel(int index, const QString& text);
  QString Panel(int index) const;
  void SetToolTip(int index, const QString& text);
  // Until the next text of the path panel, a text too long is cut at its end
  // rather than in its middle.
  void ElidePathPanelAtTheEnd();
  QString ToolTip(int index) const;
  // The path panel: the path (with what its load had to say after it).
  void SetPath(const std::filesystem::path& path, const std::vector<std::string>& warnings);
  // The progress bar at the right end: 0..100, -1 for work that reports no
  // progress, -2 to hide it.
  void ShowProgress(int percent);
  QProgressBar* ProgressBar() const { return fProgress; }
  const QLabel* PanelLabel(int index) const { return fPanels[index]; }
  // The compare panel after the source size, shown while `text` is not empty.
  void SetCompareText(const QString& text);
  QString CompareText() const { return fCompareText; }

 signals:
  void doubleClicked();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void Arrange();

  QLabel* fPanels[4];
  QString fTexts[4];
  QLabel* fCompare;
  QString fCompareText;
  bool fElideEnd = false;
  QProgressBar* fProgress;
};

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // `args`: the command line without the program name, byte for byte; a
  // first argument is loaded at start.
  TForm1(std::unique_ptr<TDialogs> dialogs, const std::vector<std::filesystem::path>& args);
  ~TForm1() override;

  // Components.
  TTopBar* TopBar;
  tTntTrackBar* TntTrackBar1;
  tTNTImageRect* Image;
  QMenu* TntPopupMenu1;
  QAction* Resizetoview1;
  QAction* Resizeto1;
  QAction* Rotateright1;
  QAction* Rotateleft1;
  // Squeezing to a goal: the highest quality under a size, or the lowest
  // that keeps the perceptual score; the slider moves to it.
  QAction* FitToSize1;
  QAction* AutoQuality1;
  QAction* Load1;
  QAction* Reload1;
  QAction* Save1;
  QAction* Saveas1;
  QAction* Copy1;
  QAction* Paste1;
  QAction* Opensourcefile1;
  QAction* Clipboard1;
  QAction* Autosave1;
  QAction* OWrite;
  QAction* AutoOrient1;
  QAction* ColorManagement1;
  QAction* KeepMetadata1;
  QAction* EXIT1;
  TClipNote* CN;
  // The "JPEG encoding" submenu: opt-in encoder settings, all off (4:2:0) at
  // start; every encoding of the window uses them.
  QMenu* Encoding1;
  QAction* Progressive1;
  QAction* Optimize1;
  QAction* Sampling420;
  QAction* Sampling422;
  QAction* Sampling444;
  // The "View" submenu: zoom and compare, each also on a key.
  QMenu* View1;
  QAction* ZoomFit1;
  QAction* ZoomActual1;
  QAction* ZoomIn1;
  QAction* ZoomOut1;
  QAction* CompareSplit1;
  QAction* CompareDifference1;
  QAction* CompareFlip1;

  TRect ResizeRect;

  TPicture& Held() { return fHeld; }
  TPicture& Display() { return fDisplay; }
  const std::filesystem::path& SourcePath() const { return fSourcePath; }
  void SetSourcePath(const std::filesystem::path& path) { fSourcePath = path; }
  TDialogs& Dialogs() { return *fDialogs; }
  void SetResizeForm(TresizeForm* form) { fResizeForm = form; }
  // How files load, as the three check items "Auto-orient", "Colour
  // management" and "Keep metadata" say, with the encoding submenu's settings.
  TSqueezeOptions SqueezeOptions() const;

  // Queues a load of SourcePath; the work runs off the GUI thread.
  void LoadSourceFile(bool autoSave);
  // Runs the event loop until every queued load, encoding and edit has
  // finished and shown its result.
  void WaitForWork();
  TWorkQueue& Work() { return *fWork; }
  // The quality of the encoding the display picture holds.
  int EncodedQuality() const { return fEncodedQuality; }
  // The drop and clipboard path: the first file, if it has a picture extension.
  void LoadDroppedFile(const std::filesystem::path& name);
  // Files dropped, pasted, chosen in the open dialog or handed over by
  // another start: one file loads as LoadDroppedFile does; several, or a
  // folder, open the batch list. False when there was no picture to open.
  bool OpenFiles(const std::vector<std::filesystem::path>& names);
  // Files another start of the program handed over: opened, and the window
  // comes to the front.
  void OpenHandedFiles(const std::vector<std::filesystem::path>& names);
  // The batch list, once a batch has started.
  TBatchForm* BatchForm() const { return fBatch; }
  // Where Copy writes its JPEG file and Paste a copied bitmap: a folder of
  // this process below the user's cache folder, removed when the window
  // closes.
  std::filesystem::path ClipFolder();

  // Command handlers.
  void Load1Click();
  void Reload1Click();
  void Save1Click();
  void Saveas1Click();
  void Copy1Click();
  void Paste1Click();
  void Opensourcefile1Click();
  void Rotateright1Click();
  void Rotateleft1Click();
  void Resizetoview1Click();
  void Resizeto1Click();
  void FitToSize1Click();
  void AutoQuality1Click();
  void EXIT1Click();
  void TntPopupMenu1Popup();
  void TntTrackBar1Change(int position);
  void TntTrackBar1MouseUp();
  void TntFormResize();
  void ImageDblClick();
  void CNClipboardChange();
  // A click on an item of the encoding submenu: the held picture is encoded
  // again with the new settings.
  void EncodingClick();
  // A load setting changed: the loaded picture loads again with it.
  void LoadSettingChanged();

  // The settings the encoding submenu shows.
  TJpegEncodeSettings EncodeSettings() const;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  // Runs a command; a failure reaches the default error report.
  template <typename F>
  void Command(F&& body);
  TJPEGImage* HeldJpeg();
  void QueueEncode(TWorkQueue::TKind kind, std::function<void(TJPEGImage&)> edit,
                   std::function<bool(TJPEGImage&)> change = nullptr, std::function<void()> after = nullptr);
  void ShowJpegSize(int64_t bytes);
  void ShowError(const std::string& text);
  void ShowLoadFailure(const std::filesystem::path& path, const std::string& reason);
  void ShowSaved(const std::filesystem::path& name);
  // Shows the encoding a goal chose: its bytes, the slider at its quality
  // and `note` after the path.
  void ShowGoal(const std::shared_ptr<TPicture>& shown, int quality, int64_t bytes, const QString& note);
  // No quality fits `budget`: offers the largest size that fits at a quality
  // the user chooses.
  void OfferSmallerSize(int64_t budget, int64_t quality1Bytes);
  void AddEncodingMenu();
  void AddViewMenu();
  void ShowSaving();

  std::unique_ptr<TDialogs> fDialogs;
  TPicture fHeld;     // the Holder's picture
  TPicture fDisplay;  // the Image's picture
  std::filesystem::path fSourcePath;
  TresizeForm* fResizeForm = nullptr;
  int fEncodedQuality = 0;
  QString fPathPanel;  // the path panel's text after the last load
  int64_t fSourceBytes = 0;
  int64_t fJpegBytes = 0;
  QString fFitAnswer = QStringLiteral("500K");  // the last size asked for
  QString fFloorAnswer = QStringLiteral("40");  // the last floor quality
  std::unique_ptr<TWorkQueue> fWork;
  TBatchForm* fBatch = nullptr;
  std::filesystem::path fClipFolder;  // made by ClipFolder()
  std::filesystem::path fPastedFile;  // the last bitmap pasted, as a file
  bool IsPasted() const { return !fPastedFile.empty() && fSourcePath == fPastedFile; }
  // Puts `text` after the path panel's text.
  void ShowNote(const QString& text);
};

// The menu captions, exactly as shown.
inline constexpr const char* kLoadFailed = "Image failed to load!";

// True when the extension of `name` (with its dot) occurs in the lower-cased
// file mask of all picture classes: a plain substring test.
bool HasPictureExtension(const std::filesystem::path& name);

}  // namespace kelprix
