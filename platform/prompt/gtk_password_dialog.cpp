// The password dialog on GTK 3, built as a module so that only a program
// that shows a dialog pays for loading GTK.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstring>
#include <vector>

#include "platform/prompt/dialog_module.h"
#include "platform/prompt/long_words.h"

namespace {

GtkWidget* iconImage(const std::string& path) {
    if (path.empty()) return gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(path.c_str(), 64, 64, nullptr);
    if (!pixbuf) return gtk_image_new_from_icon_name("dialog-password", GTK_ICON_SIZE_DIALOG);
    GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

GtkWidget* wrappedLabel(const std::string& text, bool bold) {
    GtkWidget* label = gtk_label_new(nullptr);
    if (bold) {
        gchar* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
        gtk_label_set_markup(GTK_LABEL(label), markup);
        g_free(markup);
    } else {
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
    }
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    // Lines break between words; a word too long for a line is what the
    // caller shortened, and this break is the last resort.
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

// An abort descriptor fired: the dialog closes unanswered.
gboolean abortDialog(gint, GIOCondition, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    return G_SOURCE_REMOVE;
}

// Shows the dialog and fills `response`; false when GTK cannot open the
// display.
bool showDialog(const moletrail::PasswordDialogRequest* request,
                moletrail::PasswordDialogResponse* response) {
    if (!gtk_init_check(nullptr, nullptr)) return false;

    GtkWidget* dialog =
        gtk_dialog_new_with_buttons("Moletrail", nullptr, GTK_DIALOG_MODAL, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    // The window's own icon, for the task bar and the window switcher.
    if (!request->iconPath.empty()) {
        gtk_window_set_icon_from_file(GTK_WINDOW(dialog), request->iconPath.c_str(), nullptr);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

    GtkWidget* columns = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(columns), 12);
    GtkWidget* icon = iconImage(request->iconPath);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(columns), icon, FALSE, FALSE, 0);

    GtkWidget* fields = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(fields), wrappedLabel(request->header, true), FALSE, FALSE, 0);
    if (!request->note.empty()) {
        gtk_box_pack_start(GTK_BOX(fields), wrappedLabel(request->note, false), FALSE, FALSE, 0);
    }
    // A long key path is shortened in the middle; the whole text is the
    // label's tooltip.
    GtkWidget* message = wrappedLabel(moletrail::shortenLongWords(request->message), false);
    gtk_widget_set_tooltip_text(message, request->message.c_str());
    gtk_box_pack_start(GTK_BOX(fields), message, FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(fields), entry, FALSE, FALSE, 0);
    // Alt+R ticks the box; a question whose answer is never kept has none.
    GtkWidget* remember = nullptr;
    if (!request->checkBoxTitle.empty()) {
        const std::string mnemonic = "_" + request->checkBoxTitle;
        remember = gtk_check_button_new_with_mnemonic(mnemonic.c_str());
        gtk_box_pack_start(GTK_BOX(fields), remember, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(columns), fields, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), columns, TRUE,
                       TRUE, 0);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(dialog));

    std::vector<guint> aborts;
    for (const int fd : request->abortFds) {
        aborts.push_back(g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       abortDialog, dialog));
    }
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    for (const guint id : aborts) {
        // The one that fired is gone already.
        if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) {
            g_source_destroy(source);
        }
    }
    response->status = 0;
    if (answer == GTK_RESPONSE_NONE) {
        response->status = moletrail::kDialogAborted;
    } else if (answer == GTK_RESPONSE_OK) {
        response->cancelled = false;
        response->text = gtk_entry_get_text(GTK_ENTRY(entry));
        response->checkBoxTicked =
            remember && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(remember));
    } else {
        // "Cancel", Escape and closing the window all cancel.
        response->cancelled = true;
    }
    // Wipe the typed text from the entry's buffer before it is freed.
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(entry));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

const moletrail::DialogModule kModule{moletrail::moduleHead<moletrail::DialogModule>(), showDialog};

}  // namespace

MOLETRAIL_MODULE_EXPORT(kModule)
