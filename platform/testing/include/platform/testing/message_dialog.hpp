// The message dialog the window host has on screen, for the window tests that answer it as a user
// would. Header-only: only the tests that reach the toolkit include it.
#pragma once

#include <gtk/gtk.h>

namespace nalvo::testing {

// The last visible one, or null while none is shown.
inline GtkWidget* shown_message_dialog() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_WIDGET(l->data);
    g_list_free(windows);
    return found;
}

}  // namespace nalvo::testing
