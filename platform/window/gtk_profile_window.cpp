// The profile window in GTK 3. Every widget a person acts on has a label
// tied to it, so that screen readers (and the tests, through the
// accessibility interface) find it by its name.
#include <gtk/gtk.h>

#include <map>

#include "platform/crypto/secure_buffer.h"
#include "platform/window/profile_window.h"

namespace moletrail {

namespace {

// The form's fields in order: the name a refusal gives the field, the label.
struct FormField {
    // The key under which entries_ and problems_ hold the field's widgets; showOutcome matches a
    // refusal's field against it.
    const char* field;
    // The underscore marks the mnemonic letter, which plainLabel strips for the reader name.
    const char* label;
};
// The order here is the grid's row order. setText and text look widgets up by these names with
// at(), which throws for a name missing from this list.
constexpr FormField kFields[] = {
    {"name", "_Name"},
    {"host", "_Server"},
    {"port", "_Port"},
    {"user", "_User name"},
    {"auth", "_Authentication"},
    {"key", "_Key"},
    {"proxy", "_Relay proxy"},
    {"proxy-host", "Relay _host"},
    {"proxy-port", "Relay p_ort"},
    {"proxy-user", "Relay user _name"},
    {"proxy-password", "Relay pass_word"},
    {"socks", "SOC_KS proxy"},
    {"local-port", "Own _local port"},
    {"local-forwards", "Local _forwards"},
    {"remote-forwards", "Remote forwar_ds"},
    {"jump", "_Jump host"},
};

// The label's words without the mnemonic's underscore.
std::string plainLabel(const char* label) {
    // For example, "Relay p_ort" becomes "Relay port"; a label with no underscore comes back
    // unchanged.
    std::string plain;
    for (const char* c = label; *c; ++c) {
        if (*c != '_') plain += *c;
    }
    return plain;
}

// The name a screen reader says for the widget.
void nameForReaders(GtkWidget* widget, const std::string& name) {
    atk_object_set_name(gtk_widget_get_accessible(widget), name.c_str());
}

// Builds the window once in its constructor and keeps a copy of the last rows it was given. The
// list's row positions index that copy, and the selected row decides what the form, the secret
// rows and the host key show. Button clicks and window events go out through events_.
class GtkProfileWindow final : public ProfileWindow {
  public:
    // The widgets exist from construction on, so showProfiles and the other overrides may be
    // called at once.
    explicit GtkProfileWindow(Events events) : events_(std::move(events)) { build(); }
    ~GtkProfileWindow() override {
        // Destroying the toplevel also destroys every widget built into it.
        if (window_) gtk_widget_destroy(window_);
    }

    void showProfiles(const std::vector<ProfileRow>& rows, const std::vector<std::string>& keys,
                      const std::optional<std::string>& choose) override {
        // chosenId() reads the old rows_ and the current selection, so it must run before rows_ is
        // replaced below. An explicit choice wins; otherwise the selection survives the refresh.
        std::optional<std::string> keep = choose ? choose : chosenId();
        // Only on the first showing with nothing chosen; if several rows are in use, the last one
        // wins.
        if (!keep && !shown_) {
            // At first the profile in use is the one shown.
            for (const ProfileRow& row : rows) {
                if (row.inUse) keep = row.id;
            }
        }
        shown_ = true;
        rows_ = rows;
        // While rows are destroyed and re-added, row-selected signals must not call fillForm
        // against a half-built list; the form is filled once at the end.
        filling_ = true;
        GList* children = gtk_container_get_children(GTK_CONTAINER(list_));
        for (GList* child = children; child; child = child->next) {
            gtk_widget_destroy(GTK_WIDGET(child->data));
        }
        g_list_free(children);
        GtkListBoxRow* chosen = nullptr;
        for (const ProfileRow& row : rows_) {
            const std::string text = row.inUse ? row.title + "  (in use)" : row.title;
            GtkWidget* label = gtk_label_new(text.c_str());
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_widget_set_margin_start(label, 6);
            gtk_widget_set_margin_end(label, 6);
            gtk_widget_set_margin_top(label, 4);
            gtk_widget_set_margin_bottom(label, 4);
            gtk_list_box_insert(GTK_LIST_BOX(list_), label, -1);
            // gtk_list_box_insert wraps the label in a GtkListBoxRow, so the label's parent is the
            // row. Its index equals the position in rows_, which chosenRow relies on.
            GtkListBoxRow* listRow = GTK_LIST_BOX_ROW(gtk_widget_get_parent(label));
            if (keep && row.id == *keep) chosen = listRow;
        }
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(key_));
        for (const auto& key : keys) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(key_), key.c_str());
        }
        gtk_widget_show_all(list_);
        filling_ = false;
        // The selection comes after filling_ is cleared, so the handler may fill the form here as
        // well. The call below fills it in every case, including when nothing is selected.
        if (chosen) {
            gtk_list_box_select_row(GTK_LIST_BOX(list_), chosen);
        } else {
            gtk_list_box_unselect_all(GTK_LIST_BOX(list_));
        }
        fillForm();
    }

    void showState(const std::string& text) override {
        gtk_label_set_text(GTK_LABEL(state_), text.c_str());
    }

    void showOutcome(const std::string& message, bool failed, const std::string& field) override {
        // Every field's problem label is cleared first, so only the newest refusal shows.
        for (auto& [name, label] : problems_) gtk_label_set_text(GTK_LABEL(label), "");
        const auto problem = problems_.find(field);
        // A failure tied to a known field, such as "port", shows beside that field and clears the
        // outcome line. Any other message, failed or not, goes to the outcome line, with "Not
        // done: " before a failure.
        if (failed && problem != problems_.end()) {
            gtk_label_set_text(GTK_LABEL(problem->second), message.c_str());
            gtk_label_set_text(GTK_LABEL(outcome_), "");
            return;
        }
        const std::string shown = failed ? "Not done: " + message : message;
        gtk_label_set_text(GTK_LABEL(outcome_), shown.c_str());
    }

  private:
    void build() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Moletrail profiles");
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 620);
        gtk_window_set_icon_name(GTK_WINDOW(window_), "moletrail");
        // Returning TRUE keeps GTK from destroying the window; what closing does is left to
        // events_.closed(). The unary plus turns each captureless lambda into the plain function
        // pointer that G_CALLBACK needs.
        g_signal_connect(window_, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                             static_cast<GtkProfileWindow*>(self)->events_.closed();
                             return TRUE;
                         }),
                         this);

        GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        gtk_container_set_border_width(GTK_CONTAINER(outer), 12);
        gtk_container_add(GTK_CONTAINER(window_), outer);

        state_ = gtk_label_new("");
        nameForReaders(state_, "Tunnel state");
        gtk_label_set_xalign(GTK_LABEL(state_), 0);
        gtk_label_set_line_wrap(GTK_LABEL(state_), TRUE);
        gtk_box_pack_start(GTK_BOX(outer), state_, FALSE, FALSE, 0);

        GtkWidget* panes = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_box_pack_start(GTK_BOX(outer), panes, TRUE, TRUE, 0);
        // The list does not take extra width, which goes to the form.
        gtk_box_pack_start(GTK_BOX(panes), buildList(), FALSE, TRUE, 0);
        // The form scrolls on a screen too low for all its fields.
        GtkWidget* form = gtk_scrolled_window_new(nullptr, nullptr);
        // The form never scrolls sideways; it scrolls vertically only when it is taller than the
        // space.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(form), GTK_POLICY_NEVER,
                                       GTK_POLICY_AUTOMATIC);
        gtk_container_add(GTK_CONTAINER(form), buildForm());
        gtk_box_pack_start(GTK_BOX(panes), form, TRUE, TRUE, 0);

        outcome_ = gtk_label_new("");
        nameForReaders(outcome_, "Outcome");
        gtk_label_set_xalign(GTK_LABEL(outcome_), 0);
        gtk_label_set_line_wrap(GTK_LABEL(outcome_), TRUE);
        gtk_label_set_selectable(GTK_LABEL(outcome_), TRUE);
        gtk_box_pack_start(GTK_BOX(outer), outcome_, FALSE, FALSE, 0);
        // The form's "show" handler on window_ is connected inside buildForm(), before this call,
        // so the Save button becomes the default when the window appears.
        gtk_widget_show_all(window_);
    }

    GtkWidget* buildList() {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        // The mnemonic moves focus to the list, which it is tied to just below.
        GtkWidget* title = gtk_label_new_with_mnemonic("Pro_files");
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
        list_ = gtk_list_box_new();
        nameForReaders(list_, "Profiles");
        gtk_label_set_mnemonic_widget(GTK_LABEL(title), list_);
        // A change of selection refills the form from the newly chosen row, except while
        // showProfiles rebuilds the list.
        g_signal_connect(list_, "row-selected",
                         G_CALLBACK(+[](GtkListBox*, GtkListBoxRow*, gpointer self) {
                             auto* window = static_cast<GtkProfileWindow*>(self);
                             if (!window->filling_) window->fillForm();
                         }),
                         this);
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        // The list pane is kept at least 220 pixels wide.
        gtk_widget_set_size_request(scrolled, 220, -1);
        gtk_container_add(GTK_CONTAINER(scrolled), list_);
        gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);

        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // With no selection, fillForm shows the blank defaults, and a later Save passes no id.
        addButton(buttons, "_New", [](GtkProfileWindow& w) {
            gtk_list_box_unselect_all(GTK_LIST_BOX(w.list_));
            w.fillForm();
            gtk_widget_grab_focus(w.entries_["name"]);
        });
        addButton(buttons, "_Use", [](GtkProfileWindow& w) {
            // Use, Connect and Disconnect do nothing when no profile is selected.
            if (const auto id = w.chosenId()) w.events_.use(*id);
        });
        addButton(buttons, "Co_nnect", [](GtkProfileWindow& w) {
            if (const auto id = w.chosenId()) w.events_.connect(*id);
        });
        addButton(buttons, "_Disconnect", [](GtkProfileWindow& w) {
            if (const auto id = w.chosenId()) w.events_.disconnect(*id);
        });
        addButton(buttons, "_Remove", [](GtkProfileWindow& w) {
            const ProfileRow* row = w.chosenRow();
            if (!row) return;
            // The id is captured by value, not the row pointer, because showProfiles may replace
            // rows_ before the question is answered.
            w.confirm("Remove the profile \"" + row->title + "\" and its stored secrets?",
                      [id = row->id](GtkProfileWindow& window) { window.events_.remove(id); });
        });
        gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
        return box;
    }

    GtkWidget* buildForm() {
        GtkWidget* grid = gtk_grid_new();
        gtk_grid_set_row_spacing(GTK_GRID(grid), 4);
        gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
        int row = 0;
        // Each field gets one grid row: label in column 0, input in column 1, problem text in
        // column 2.
        for (const FormField& formField : kFields) {
            GtkWidget* label = gtk_label_new_with_mnemonic(formField.label);
            gtk_label_set_xalign(GTK_LABEL(label), 1);
            GtkWidget* input;
            const std::string field = formField.field;
            if (field == "auth") {
                input = choice({"password", "key"});
            } else if (field == "proxy") {
                input = choice({"none", "socks5", "socks4", "http", "socks"});
            } else if (field == "socks") {
                input = choice({"on", "off"});
            } else if (field == "key") {
                // key_ is also entries_["key"]; showProfiles refills its list of keys, while the
                // typed text stays free.
                input = key_ = gtk_combo_box_text_new_with_entry();
            } else {
                input = gtk_entry_new();
                // Enter in any plain entry activates the default widget, which is the Save button.
                gtk_entry_set_activates_default(GTK_ENTRY(input), TRUE);
                if (field == "proxy-password") {
                    gtk_entry_set_visibility(GTK_ENTRY(input), FALSE);
                    // An empty relay password means the stored one is kept; fillForm always clears
                    // this entry.
                    gtk_entry_set_placeholder_text(GTK_ENTRY(input), "unchanged");
                } else if (field == "local-port") {
                    gtk_entry_set_placeholder_text(GTK_ENTRY(input), "the global setting");
                } else if (field == "local-forwards" || field == "remote-forwards") {
                    gtk_entry_set_placeholder_text(GTK_ENTRY(input), "PORT:HOST:HOSTPORT, ...");
                } else if (field == "jump") {
                    gtk_entry_set_placeholder_text(GTK_ENTRY(input), "none");
                }
            }
            gtk_widget_set_hexpand(input, TRUE);
            nameForReaders(input, plainLabel(formField.label));
            entries_[field] = input;
            gtk_label_set_mnemonic_widget(GTK_LABEL(label), input);
            GtkWidget* problem = gtk_label_new("");
            gtk_label_set_xalign(GTK_LABEL(problem), 0);
            gtk_label_set_line_wrap(GTK_LABEL(problem), TRUE);
            gtk_label_set_max_width_chars(GTK_LABEL(problem), 40);
            gtk_style_context_add_class(gtk_widget_get_style_context(problem), "error");
            nameForReaders(problem, plainLabel(formField.label) + " problem");
            problems_[field] = problem;
            gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
            gtk_grid_attach(GTK_GRID(grid), input, 1, row, 1, 1);
            gtk_grid_attach(GTK_GRID(grid), problem, 2, row, 1, 1);
            ++row;
        }
        // Changing authentication or relay re-runs enableFields. fillForm's setText on these
        // combos also fires "changed" when the active item changes, so the enabled fields follow a
        // loaded profile.
        for (const char* chooser : {"auth", "proxy"}) {
            g_signal_connect_swapped(
                entries_[chooser], "changed",
                G_CALLBACK(+[](GtkProfileWindow* self) { self->enableFields(); }), this);
        }
        GtkWidget* save = addButton(nullptr, "_Save profile", [](GtkProfileWindow& w) {
            ProfileForm form = w.readForm();
            const WipeOnExit wipePassword(form.proxyPassword);
            // Passes the selected profile's id, or none when nothing is selected, as after New.
            w.events_.save(w.chosenId(), form);
        });
        // Only a widget that can be default can take Enter from the entries.
        gtk_widget_set_can_default(save, TRUE);
        gtk_grid_attach(GTK_GRID(grid), save, 1, row++, 1, 1);
        g_signal_connect_swapped(window_, "show", G_CALLBACK(gtk_widget_grab_default), save);

        // The separator spans all three columns.
        gtk_grid_attach(GTK_GRID(grid), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), 0, row++, 3,
                        1);
        // row is advanced by reference, by two for each secret row: one for the entry and one for
        // its buttons.
        secret_ = addSecretRow(
            grid, row, "Stored pass_word", "password or key passphrase", "Stored password",
            {"S_tore", [](GtkProfileWindow& w) { w.storeFrom(w.secret_, false); }},
            {"_Delete stored", [](GtkProfileWindow& w) { w.deleteFor(false); }});
        // A key profile's server may ask for the account's password after
        // the key.
        serverSecret_ = addSecretRow(
            grid, row, "Ser_ver password", "asked after the key", "Server password",
            {"Store server password",
             [](GtkProfileWindow& w) { w.storeFrom(w.serverSecret_, true); }},
            {"Delete server password", [](GtkProfileWindow& w) { w.deleteFor(true); }});

        GtkWidget* hostKeyLabel = gtk_label_new("Host key");
        gtk_label_set_xalign(GTK_LABEL(hostKeyLabel), 1);
        hostKey_ = gtk_label_new("");
        nameForReaders(hostKey_, "Host key fingerprint");
        gtk_label_set_xalign(GTK_LABEL(hostKey_), 0);
        gtk_label_set_selectable(GTK_LABEL(hostKey_), TRUE);
        gtk_label_set_ellipsize(GTK_LABEL(hostKey_), PANGO_ELLIPSIZE_MIDDLE);
        // Enabled only when the selected profile has a host key recorded (see fillForm).
        forget_ = addButton(nullptr, "_Forget host key", [](GtkProfileWindow& w) {
            if (const auto id = w.chosenId()) w.events_.forgetHostKey(*id);
        });
        gtk_grid_attach(GTK_GRID(grid), hostKeyLabel, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), hostKey_, 1, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), forget_, 2, row++, 1, 1);
        return grid;
    }

    using Action = void (*)(GtkProfileWindow&);
    struct SecretButton {
        const char* label;
        Action action;
    };
    // A hidden entry with its Store and Delete buttons below it.
    GtkWidget* addSecretRow(GtkWidget* grid, int& row, const char* label, const char* placeholder,
                            const char* readerName, SecretButton store, SecretButton remove) {
        GtkWidget* title = gtk_label_new_with_mnemonic(label);
        gtk_label_set_xalign(GTK_LABEL(title), 1);
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), placeholder);
        gtk_label_set_mnemonic_widget(GTK_LABEL(title), entry);
        nameForReaders(entry, readerName);
        GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        addButton(buttons, store.label, store.action);
        addButton(buttons, remove.label, remove.action);
        gtk_grid_attach(GTK_GRID(grid), title, 0, row, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), entry, 1, row++, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), buttons, 1, row++, 1, 1);
        return entry;
    }

    void storeFrom(GtkWidget* entry, bool server) {
        const auto id = chosenId();
        if (!id) return;
        // The typed text leaves the entry at once.
        std::string secret = gtk_entry_get_text(GTK_ENTRY(entry));
        const WipeOnExit wipeSecret(secret);
        gtk_entry_set_text(GTK_ENTRY(entry), "");
        events_.storeSecret(*id, secret, server);
    }

    void deleteFor(bool server) {
        if (const auto id = chosenId()) events_.deleteSecret(*id, server);
    }

    // Each option's id is its own text, so setText and text exchange the same strings that
    // ProfileForm holds.
    static GtkWidget* choice(std::initializer_list<const char*> options) {
        GtkWidget* combo = gtk_combo_box_text_new();
        for (const char* option : options) {
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), option, option);
        }
        return combo;
    }

    GtkWidget* addButton(GtkWidget* box, const char* label, Action action) {
        GtkWidget* button = gtk_button_new_with_mnemonic(label);
        // The action rides on the button as object data, so one clicked handler serves every
        // button. Only captureless lambdas convert to Action; confirm carries captured state in a
        // std::function instead.
        g_object_set_data(G_OBJECT(button), "action", reinterpret_cast<gpointer>(action));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             const auto run =
                                 reinterpret_cast<Action>(g_object_get_data(G_OBJECT(b), "action"));
                             run(*static_cast<GtkProfileWindow*>(self));
                         }),
                         this);
        if (box) gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
        return button;
    }

    // Asks, without holding up the loop, and runs `yes` after OK.
    void confirm(const std::string& question, std::function<void(GtkProfileWindow&)> yes) {
        GtkWidget* dialog =
            gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_OK_CANCEL, "%s", question.c_str());
        // Only one question's callback is held at a time; a second confirm before the first answer
        // replaces it.
        pendingYes_ = std::move(yes);
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* d, gint response, gpointer self) {
                             auto* window = static_cast<GtkProfileWindow*>(self);
                             gtk_widget_destroy(GTK_WIDGET(d));
                             // The callback is moved out and cleared before it runs, so a callback
                             // that calls confirm again does not overwrite the function being run.
                             auto chosen = std::move(window->pendingYes_);
                             window->pendingYes_ = nullptr;
                             if (response == GTK_RESPONSE_OK && chosen) chosen(*window);
                         }),
                         this);
        gtk_widget_show_all(dialog);
    }

    const ProfileRow* chosenRow() const {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_));
        if (!row) return nullptr;
        // The row's index is its position in rows_, as showProfiles built the list; an index out
        // of range gives no row.
        const int index = gtk_list_box_row_get_index(row);
        return index >= 0 && static_cast<std::size_t>(index) < rows_.size() ? &rows_[index]
                                                                            : nullptr;
    }
    std::optional<std::string> chosenId() const {
        const ProfileRow* row = chosenRow();
        return row ? std::optional<std::string>(row->id) : std::nullopt;
    }

    void setText(const char* field, const std::string& text) {
        GtkWidget* input = entries_.at(field);
        // There are three kinds of input: a plain entry, the key's combo with an entry, and a
        // fixed choice set by id.
        if (GTK_IS_ENTRY(input)) {
            gtk_entry_set_text(GTK_ENTRY(input), text.c_str());
        } else if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(input))) {
            gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(input))), text.c_str());
        } else {
            gtk_combo_box_set_active_id(GTK_COMBO_BOX(input), text.c_str());
        }
    }
    std::string text(const char* field) const {
        GtkWidget* input = entries_.at(field);
        if (GTK_IS_ENTRY(input)) return gtk_entry_get_text(GTK_ENTRY(input));
        if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(input))) {
            return gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(input))));
        }
        // A choice with no active item reads as an empty string.
        const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(input));
        return id ? id : "";
    }

    void fillForm() {
        const ProfileRow* row = chosenRow();
        ProfileForm blank;
        // Defaults for a new profile: port 22, password authentication and no relay, with every
        // other field empty.
        blank.port = "22";
        blank.auth = "password";
        blank.proxy = "none";
        const ProfileForm& form = row ? row->form : blank;
        setText("name", form.name);
        setText("host", form.host);
        setText("port", form.port);
        setText("user", form.user);
        setText("auth", form.auth);
        setText("key", form.key);
        setText("proxy", form.proxy);
        setText("proxy-host", form.proxyHost);
        setText("proxy-port", form.proxyPort);
        setText("proxy-user", form.proxyUser);
        // The relay password is never shown back; leaving it empty keeps the stored one.
        setText("proxy-password", "");
        setText("socks", form.socks);
        setText("local-port", form.localPort);
        setText("local-forwards", form.localForwards);
        setText("remote-forwards", form.remoteForwards);
        setText("jump", form.jump);
        // With no row the label is empty, with no recorded key it says so, and otherwise it shows
        // the fingerprint.
        const std::string hostKey = !row                   ? ""
                                    : row->hostKey.empty() ? "none recorded yet"
                                                           : row->hostKey;
        gtk_label_set_text(GTK_LABEL(hostKey_), hostKey.c_str());
        gtk_widget_set_sensitive(forget_, row && !row->hostKey.empty());
        gtk_widget_set_sensitive(secret_, row != nullptr);
        // The server-password row depends on the saved profile's authentication, not on the
        // combo's current value.
        gtk_widget_set_sensitive(serverSecret_, row && row->form.auth == "key");
        for (auto& [name, label] : problems_) gtk_label_set_text(GTK_LABEL(label), "");
    }

    // The key goes with key authentication, the relay's fields with a relay.
    void enableFields() {
        // Unlike fillForm, this follows the combos as they are now, including unsaved changes.
        gtk_widget_set_sensitive(entries_["key"], text("auth") == "key");
        const bool relay = text("proxy") != "none";
        for (const char* field : {"proxy-host", "proxy-port", "proxy-user", "proxy-password"}) {
            gtk_widget_set_sensitive(entries_[field], relay);
        }
    }

    // Every field is read, disabled ones included, so the relay and key values go out even when
    // they are greyed.
    ProfileForm readForm() const {
        ProfileForm form;
        form.name = text("name");
        form.host = text("host");
        form.port = text("port");
        form.user = text("user");
        form.auth = text("auth");
        form.key = text("key");
        form.proxy = text("proxy");
        form.proxyHost = text("proxy-host");
        form.proxyPort = text("proxy-port");
        form.proxyUser = text("proxy-user");
        form.proxyPassword = text("proxy-password");
        form.socks = text("socks");
        form.localPort = text("local-port");
        form.localForwards = text("local-forwards");
        form.remoteForwards = text("remote-forwards");
        form.jump = text("jump");
        return form;
    }

    Events events_;
    GtkWidget* window_ = nullptr;
    GtkWidget* list_ = nullptr;
    GtkWidget* state_ = nullptr;
    GtkWidget* outcome_ = nullptr;
    GtkWidget* key_ = nullptr;
    GtkWidget* secret_ = nullptr;
    GtkWidget* serverSecret_ = nullptr;  // a key profile's server password
    GtkWidget* hostKey_ = nullptr;
    GtkWidget* forget_ = nullptr;
    std::map<std::string, GtkWidget*> entries_;
    std::map<std::string, GtkWidget*> problems_;
    std::vector<ProfileRow> rows_;
    bool filling_ = false;
    bool shown_ = false;
    std::function<void(GtkProfileWindow&)> pendingYes_;
};

}  // namespace

// Owns the clipboard from a main loop of its own until another program takes it or `limit` seconds
// pass. It returns false when GTK cannot start or the clipboard cannot be set.
bool keepOnClipboard(const std::string& text, std::chrono::seconds limit) {
    g_set_prgname("moletrail");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    struct Offer {
        std::string text;
        GMainLoop* loop;
    } offer{text, g_main_loop_new(nullptr, FALSE)};
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The three text targets are all served the same text by the get callback.
    const GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                      {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                      {const_cast<gchar*>("STRING"), 0, 0}};
    // With `offer` as the owner, losing the clipboard to another program
    // calls the clear function: then this program has nothing left to do.
    const bool offered = gtk_clipboard_set_with_data(
        clipboard, targets, G_N_ELEMENTS(targets),
        +[](GtkClipboard*, GtkSelectionData* data, guint, gpointer owner) {
            const auto* o = static_cast<Offer*>(owner);
            gtk_selection_data_set_text(data, o->text.c_str(), static_cast<gint>(o->text.size()));
        },
        +[](GtkClipboard*, gpointer owner) { g_main_loop_quit(static_cast<Offer*>(owner)->loop); },
        &offer);
    // Whichever comes first, the timeout or the clear callback, quits the loop and ends the wait.
    if (offered) {
        g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            +[](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            offer.loop);
        g_main_loop_run(offer.loop);
    }
    g_main_loop_unref(offer.loop);
    return offered;
}

std::unique_ptr<ProfileWindow> ProfileWindow::open(Events events) {
    // The class the desktop entry names, so the panel groups the window
    // with its launcher.
    g_set_prgname("moletrail");
    // Without a usable display, GTK cannot start and no window is made.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkProfileWindow>(std::move(events));
}

}  // namespace moletrail
