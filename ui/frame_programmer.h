#pragma once
// The firmware selection bar under the tabs: online version or local file, and the flash
// button that turns into Cancel during a run. It holds the user's current choice.
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "offer.h"

class QButtonGroup;
class QComboBox;
class QFrame;
class QPushButton;
class QRadioButton;
class QWidget;

class frame_programmer {
public:
    explicit frame_programmer(QWidget* parent);
    QFrame* frame() const { return frame_; }

    // The releases the online choice offers (flow/offer.h), in the order of the version list,
    // and whether the online choice is open.
    std::vector<flow::offered_release> offered;
    bool online_available = false;

    // The user's choice, read by the main window and the refresh supervisor.
    QStringList online_list;
    int mode = 0;  // 0 online version at `url`, 1 local file
    std::string url;
    std::string sha256;   // the SHA-256 published for the file at `url`; empty when none is
    std::string version;  // the chosen online version, as listed
    std::string local_file_path;  // empty after a cancelled dialog
    // Why there is no online choice (the catalogue could not be fetched): the online button's
    // tool tip while it shows no version.
    QString offline_notice;
    QString local_file_path_shorten;
    int is_cancel = 0;  // 1 while the flash button reads "Cancel"

    QComboBox* version_combobox;
    QRadioButton* online_fw_button;
    QRadioButton* local_fw_button;
    QPushButton* update_button;

    void version_combobox_set_default();
    void version_combobox_disable();
    void version_combobox_enable();
    void version_combobox_update_values(const QStringList& new_values);
    // The version list shows the offer's labels; the online button follows its availability.
    void offer(const flow::online_offer& o);
    // The chosen version's release notes as the tool tip of the version box and of the online
    // button that shows the chosen version; none for empty notes. Showing the placeholder again
    // (or the button's default text) takes its tool tip away.
    void version_notes_set(const std::string& notes);

    void online_fw_button_disable();
    // Enabled only while the online choice is available.
    void online_fw_button_enable();
    void online_fw_button_show();
    void online_fw_button_hidden();
    void online_fw_button_set_str(const QString& str);
    void online_fw_button_set_str_default();

    void local_fw_button_disable();
    void local_fw_button_enable();
    void local_fw_button_set_str(const QString& str);
    void local_fw_button_set_str_default();
    // The file dialog, offering `filters` (a file dialog's filter list, the device's kinds first).
    void select_local_file(const QString& filters);

    // Neither radio button selected.
    void deselect();
    // "1" online, "0" local, empty for neither.
    QString is_load_online() const;

    void update_button_set_text_update(const QString& device);
    void update_button_set_text_cancel();
    void update_button_enable();
    void update_button_disable();

private:
    QFrame* frame_;
    QButtonGroup* source_group_;
};

// The text shown for a path: whole when it fits in max_length characters, else the nearest
// folders that fit, a backslash, "..." and the file name; never longer than max_length.
std::string shorten_path(const std::string& path, std::size_t max_length = 64);

// Release notes as a tool tip: their first `notes_tool_tip_lines` lines shown as the plain text
// they are (Markdown is not rendered, and nothing in them is taken for HTML); empty for notes
// that hold nothing but white space.
inline constexpr int notes_tool_tip_lines = 40;
QString notes_tool_tip(const std::string& notes);

// File holding the folder of the last chosen local file; seeds the file dialog.
inline constexpr const char* local_path_file = "resource/local_path";
