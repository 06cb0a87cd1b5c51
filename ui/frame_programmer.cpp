/*
 * Builds the firmware bar and keeps the user's firmware choice in public fields that other code
 * reads. offer fills the version list from an online offer and records whether the online choice
 * is open. select_local_file records a local file and its folder. The online button and the
 * version box share one grid cell and swap visibility. The flash button's text, colour and
 * is_cancel change together. shorten_path and notes_tool_tip turn a path and release notes into
 * display text for the buttons.
 */
#include "frame_programmer.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QPushButton>
#include <QRadioButton>
#include <fstream>
#include <sstream>

#include "colour.h"
#include "diag.h"
#include "own_file.h"
#include "read_whole_file.h"

namespace {
const QString online_default = "Load Online Firmware";
const QString local_default = "Load Local Firmware";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The folder without its last component; the folder itself once nothing is left to drop
// (a drive such as "C:", or the root "/").
std::string parent_of(const std::string& folder)
{
    const auto pos = folder.find_last_of("/\\");
    if (pos == std::string::npos)
        return folder;
    // A separator at index 0 keeps the root: "/usr" gives "/", and "/" gives "/" again, which ends
    // the loop in shorten_path.
    return folder.substr(0, pos == 0 ? 1 : pos);
}

}  // namespace

// Example with max_length 14: "C:\a\b\file.bin" has 15 characters. The folder "C:\a\b" needs
// 6+8+4=18, then "C:\a" needs 16, then "C:" needs 14, which fits, so the result is
// "C:\...file.bin".
std::string shorten_path(const std::string& path, std::size_t max_length)
{
    if (path.size() <= max_length)
        return path;
    const auto sep = path.find_last_of("/\\");
    // Without a separator the folder is empty, so the loop stops at once and the result comes from
    // the file name's tail.
    std::string folder = sep == std::string::npos ? "" : path.substr(0, sep);
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 1);
    // 4: the separator and the three dots.
    while (folder.size() + name.size() + 4 > max_length) {
        const std::string parent = parent_of(folder);
        // The folder cannot shrink further, as with "C:" or "/"; the check below decides whether
        // it still fits.
        if (parent == folder)
            break;
        folder = parent;
    }
    if (!folder.empty() && folder.size() + name.size() + 4 <= max_length)
        return folder + (is_separator(folder.back()) ? "" : "\\") + "..." + name;
    // Even the root does not leave room: show the end of the file name, which holds its
    // distinguishing part and its extension.
    if (max_length <= 3)
        return std::string("...").substr(0, max_length);
    // Example: name "firmware.bin" with max_length 8 keeps its last 5 characters, giving
    // "...e.bin".
    const std::size_t keep = std::min(name.size(), max_length - 3);
    return "..." + name.substr(name.size() - keep);
}

QString notes_tool_tip(const std::string& notes)
{
    QString text = QString::fromStdString(notes);
    // CRLF is replaced first, so each pair becomes one line break rather than two.
    text.replace("\r\n", "\n").replace('\r', '\n');
    QStringList lines = text.trimmed().split('\n');
    // Lines past the limit are dropped after the outer white space is trimmed, so leading blank
    // lines do not use up the limit.
    if (lines.size() > notes_tool_tip_lines)
        lines.resize(notes_tool_tip_lines);
    // Trimmed again because the kept lines can end in blank lines.
    text = lines.join('\n').trimmed();
    if (text.isEmpty())
        return {};
    // A tool tip that looks like markup would be rendered as such: escaped, every tool tip
    // shows the notes' characters as written, line for line. Long lines wrap.
    return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

frame_programmer::frame_programmer(QWidget* parent) : frame_(new QFrame(parent))
{
    auto* grid = new QGridLayout(frame_);
    // Equal stretch on three rows and columns keeps the widgets in row 1 vertically centred, each
    // in its own third of the width.
    for (int i = 0; i < 3; ++i) {
        grid->setRowStretch(i, 1);
        grid->setColumnStretch(i, 1);
    }
    grid->setContentsMargins(5, 5, 5, 5);
    grid->setSpacing(10);

    version_combobox = new QComboBox(frame_);  // not editable: a pick from the list only
    version_combobox->setObjectName("version_list");
    version_combobox->setPlaceholderText(online_default);
    version_combobox->setCurrentIndex(-1);
    version_combobox->setMinimumContentsLength(18);
    version_combobox->setEnabled(false);
    // The version box stays hidden until online_fw_button_hidden swaps it in for the online
    // button.
    version_combobox->hide();

    online_fw_button = new QRadioButton(online_default, frame_);
    online_fw_button->setObjectName("online_firmware");
    online_fw_button->setEnabled(false);
    local_fw_button = new QRadioButton(local_default, frame_);
    local_fw_button->setObjectName("local_firmware");
    local_fw_button->setEnabled(false);
    // A QButtonGroup is exclusive by default, so checking one source unchecks the other.
    source_group_ = new QButtonGroup(frame_);
    source_group_->addButton(online_fw_button);
    source_group_->addButton(local_fw_button);

    update_button = new QPushButton(frame_);
    update_button->setObjectName("flash_button");
    update_button->setMinimumWidth(120);
    // This starts with is_cancel at 0 and a disabled, uncoloured flash button.
    update_button_set_text_update("VTX");
    update_button_disable();

    // The combo box and the online button share one cell; only one of them is ever shown.
    grid->addWidget(version_combobox, 1, 0, Qt::AlignCenter);
    grid->addWidget(online_fw_button, 1, 0, Qt::AlignCenter);
    grid->addWidget(local_fw_button, 1, 1, Qt::AlignCenter);
    grid->addWidget(update_button, 1, 2, Qt::AlignCenter);
}

void frame_programmer::version_combobox_set_default()
{
    // Index -1 shows the placeholder, which is not one of the versions.
    version_combobox->setCurrentIndex(-1);
    version_combobox->setToolTip({});
}

void frame_programmer::version_combobox_disable() { version_combobox->setEnabled(false); }
void frame_programmer::version_combobox_enable() { version_combobox->setEnabled(true); }

void frame_programmer::version_combobox_update_values(const QStringList& new_values)
{
    online_list = new_values;
    // Clearing the box also resets its current index, so the placeholder shows until a version is
    // picked.
    version_combobox->clear();
    version_combobox->addItems(online_list);
}

void frame_programmer::offer(const flow::online_offer& o)
{
    // The release list is replaced wholesale. Its order matches the list entries, so a combo box
    // index also indexes offered.
    offered = o.releases;
    // Only recorded here; the button's enabled state changes when online_fw_button_enable is next
    // called.
    online_available = o.available;
    QStringList labels;
    for (const auto& r : offered)
        labels << QString::fromStdString(r.label);
    version_combobox_update_values(labels);
}

void frame_programmer::version_notes_set(const std::string& notes)
{
    const QString tip = notes_tool_tip(notes);
    version_combobox->setToolTip(tip);
    online_fw_button->setToolTip(tip);
}

void frame_programmer::online_fw_button_disable() { online_fw_button->setEnabled(false); }

// While the online choice is unavailable, enabling leaves the button disabled.
void frame_programmer::online_fw_button_enable() { online_fw_button->setEnabled(online_available); }

void frame_programmer::online_fw_button_show()
{
    version_combobox->hide();
    online_fw_button->show();
}

void frame_programmer::online_fw_button_hidden()
{
    // The version box takes the online button's place.
    version_combobox->show();
    // Open the list at once, as a click on the combo box would.
    version_combobox->showPopup();
    online_fw_button->hide();
    // Resets the local button's text to its default.
    local_fw_button_set_str_default();
}

void frame_programmer::online_fw_button_set_str(const QString& str) { online_fw_button->setText(str); }
void frame_programmer::online_fw_button_set_str_default()
{
    online_fw_button->setText(online_default);
    // The default text brings back offline_notice as the tool tip, replacing any release notes.
    online_fw_button->setToolTip(offline_notice);
}

void frame_programmer::local_fw_button_disable() { local_fw_button->setEnabled(false); }
void frame_programmer::local_fw_button_enable() { local_fw_button->setEnabled(true); }
void frame_programmer::local_fw_button_set_str(const QString& str) { local_fw_button->setText(str); }
void frame_programmer::local_fw_button_set_str_default() { local_fw_button->setText(local_default); }

void frame_programmer::select_local_file(const QString& filters)
{
    // The online side is reset before the dialog opens, even if the dialog is then cancelled.
    version_combobox_set_default();
    online_fw_button_set_str_default();

    // The dialog starts in the remembered folder, or in "." when the file cannot be read.
    const std::string start = read_whole_file(local_path_file).value_or(".");
    local_file_path =
        QFileDialog::getOpenFileName(frame_, "select a firmware", QString::fromStdString(start), filters).toStdString();
    // A cancelled dialog leaves local_file_path empty, and mode and the button text as they were.
    if (local_file_path.empty())
        return;
    mode = 1;
    local_file_path_shorten = QString::fromStdString(shorten_path(local_file_path));
    local_fw_button_set_str(local_file_path_shorten);
    // The dialog answers with "/" separators.
    const std::string folder = local_file_path.substr(0, local_file_path.rfind('/') + 1);
    std::error_code ec;
    // A failed write is only logged; the selection still stands.
    if (!write_whole(local_path_file, folder, ec))
        diag() << "Cannot remember the folder in " << local_path_file << ": " << ec.message();
}

void frame_programmer::deselect()
{
    // An exclusive group keeps one button checked; lift that for the moment of unchecking.
    source_group_->setExclusive(false);
    online_fw_button->setChecked(false);
    local_fw_button->setChecked(false);
    source_group_->setExclusive(true);
}

QString frame_programmer::is_load_online() const
{
    // The online button is checked first; "1" and "0" are the values callers compare against.
    if (online_fw_button->isChecked())
        return "1";
    if (local_fw_button->isChecked())
        return "0";
    return "";
}

void frame_programmer::update_button_set_text_update(const QString& device)
{
    // is_cancel follows the text set here and in update_button_set_text_cancel.
    is_cancel = 0;
    update_button->setText("Flash " + device);
}

void frame_programmer::update_button_set_text_cancel()
{
    is_cancel = 1;
    update_button->setText("Cancel");
}

void frame_programmer::update_button_enable()
{
    update_button->setEnabled(true);
    // The colour is chosen from the current text: red while it reads "Cancel", green otherwise.
    set_background(update_button, update_button->text() == "Cancel" ? "red" : "#06b025");
}

void frame_programmer::update_button_disable()
{
    update_button->setEnabled(false);
    set_background(update_button, "SystemButtonFace");
}
