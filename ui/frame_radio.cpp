/*
 * Adds, under the radio's picture, a form with two port choices. Each choice rebuilds its list
 * from the supplied lister every time it opens, and keeps the earlier pick. ports() reads each
 * choice's item data, which is empty for the first entry.
 */
#include "frame_radio.h"

#include <QComboBox>
#include <QFormLayout>
#include <QVBoxLayout>

namespace {

// The first entry leaves the port to its description; the others are the ports present, listed
// afresh as the choice opens, the picked one kept (and kept in the list while it is absent).
class port_choice : public QComboBox {
public:
    port_choice(QWidget* parent, frame_radio::port_lister list) : QComboBox(parent), list_(std::move(list))
    {
        addItem("Found by description", QString());
        setSizeAdjustPolicy(QComboBox::AdjustToContents);
    }

    void showPopup() override
    {
        const QString picked = currentData().toString();
        while (count() > 1)
            removeItem(1);
        // An empty pick is the first entry, which is always present, so it counts as listed.
        bool listed = picked.isEmpty();
        for (const auto& p : list_()) {
            const QString name = QString::fromStdString(p.name);
            addItem(name + "  " + QString::fromStdString(p.description), name);
            listed = listed || name == picked;
        }
        // A picked port that is no longer present stays in the list, so the pick is not lost.
        if (!listed)
            addItem(picked, picked);
        // The max guards against a -1 from findData by falling back to the first entry.
        setCurrentIndex(std::max(0, findData(picked)));
        QComboBox::showPopup();
    }

private:
    frame_radio::port_lister list_;
};

}  // namespace

frame_radio::frame_radio(QTabWidget* parent, port_lister list_ports)
    : frame_picture(parent, "Radio", "resource/radio.png")
{
    auto* form = new QFormLayout;
    form->setFormAlignment(Qt::AlignHCenter | Qt::AlignTop);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    control_port = new port_choice(frame(), list_ports);
    control_port->setObjectName("control_port");
    esp_port = new port_choice(frame(), list_ports);
    esp_port->setObjectName("esp_port");
    form->addRow("Control port (STM32):", control_port);
    form->addRow("ESP port (CH340):", esp_port);
    // Index 1 puts the form just under the picture label and above the column's stretch.
    static_cast<QVBoxLayout*>(frame()->layout())->insertLayout(1, form);
}

radio_port_names frame_radio::ports() const
{
    // An empty name means the port is to be found by its description.
    return {control_port->currentData().toString().toStdString(), esp_port->currentData().toString().toStdString()};
}

void frame_radio::set_enabled(bool on)
{
    control_port->setEnabled(on);
    esp_port->setEnabled(on);
}
