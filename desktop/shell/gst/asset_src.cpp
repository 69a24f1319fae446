// GStreamer source element for "asset://localhost/<path>" URLs, so the web view's media player can
// play preview files. It serves exactly what the web view's asset scheme serves: regular files under
// the folder named by $TAVELIN_ASSET_ROOT, checked on the real path. Seekable; reads with pread.
#include <fcntl.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "asset_scope.hpp"

namespace {

// Instance data. uri is the location property, owned and freed with g_free. fd is -1 while no file
// is open. size is the byte count read by fstat in start and is the limit every fill is clipped
// to.
struct AssetSrc {
    GstBaseSrc parent;
    gchar* uri;
    int fd;
    guint64 size;
};
struct AssetSrcClass {
    GstBaseSrcClass parent_class;
};

GType asset_src_get_type();
#define ASSET_SRC(obj) (reinterpret_cast<AssetSrc*>(obj))

// One always-present source pad with any caps: the element hands out raw file bytes and leaves
// typing to the elements downstream.
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

enum { PROP_0, PROP_LOCATION };

// Set in class_init and used to chain finalize and unhandled queries to GstBaseSrc.
gpointer parent_class = nullptr;

void asset_src_uri_handler_init(gpointer iface, gpointer);

// fd starts at -1 so finalize and stop close nothing before a start. The 64 KiB block size is the
// length GstBaseSrc normally asks of fill.
void asset_src_init(GTypeInstance* instance, gpointer) {
    auto* self = ASSET_SRC(instance);
    self->uri = nullptr;
    self->fd = -1;
    self->size = 0;
    gst_base_src_set_blocksize(GST_BASE_SRC(self), 64 * 1024);
}

// Closes the file when the element is dropped without a stop, then chains to the parent's
// finalize.
void asset_src_finalize(GObject* object) {
    auto* self = ASSET_SRC(object);
    g_free(self->uri);
    if (self->fd >= 0) ::close(self->fd);
    G_OBJECT_CLASS(parent_class)->finalize(object);
}

// Replaces the stored URI with a copy. The value is not checked here: it is checked when set
// through the URI handler and again in start.
void asset_src_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = ASSET_SRC(object);
    if (id != PROP_LOCATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    g_free(self->uri);
    self->uri = g_value_dup_string(value);
}

void asset_src_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (id != PROP_LOCATION) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        return;
    }
    g_value_set_string(value, ASSET_SRC(object)->uri);
}

// Opens the file for playback. Every refusal posts an element error and returns FALSE, so the
// pipeline does not start. The root is read from the environment on each start, so an unset or
// empty variable refuses every URL.
gboolean asset_src_start(GstBaseSrc* base) {
    auto* self = ASSET_SRC(base);
    const char* root = std::getenv("TAVELIN_ASSET_ROOT");
    auto path = self->uri ? tavelin::shell::path_from_asset_url(self->uri) : std::nullopt;
    if (!path || !root || !*root) {
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("not an allowed asset URL"), (nullptr));
        return FALSE;
    }
    // Canonicalises the path and refuses anything that is not a regular file strictly inside the
    // canonical root.
    auto real = tavelin::shell::resolve_in_scope(root, *path);
    if (!real) {
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", real.error().outermost().c_str()), (nullptr));
        return FALSE;
    }
    // Opening with O_NOFOLLOW and then checking the opened descriptor with fstat tests the file
    // actually read, not only the path checked a moment before.
    self->fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (self->fd < 0 || ::fstat(self->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("cannot open the file"), (nullptr));
        return FALSE;
    }
    // The size is fixed here: bytes a growing file gains later are never served, because fill
    // clips every read to this size.
    self->size = static_cast<guint64>(st.st_size);
    // The whole file is on disk. Said once, so the player does not wait for a download that never
    // comes: the web view's media player counts a source loading until it hears "100 %".
    GstMessage* whole = gst_message_new_buffering(GST_OBJECT(self), 100);
    // Download mode with zero rates and zero time left, so nothing is reported as still to come.
    gst_message_set_buffering_stats(whole, GST_BUFFERING_DOWNLOAD, 0, 0, 0);
    gst_element_post_message(GST_ELEMENT(self), whole);
    return TRUE;
}

// Buffering asked of a file that is all there: everything, at once, from start to end.
gboolean asset_src_query(GstBaseSrc* base, GstQuery* query) {
    // Every query other than buffering goes to GstBaseSrc unchanged.
    if (GST_QUERY_TYPE(query) != GST_QUERY_BUFFERING) return GST_BASE_SRC_CLASS(parent_class)->query(base, query);
    GstFormat format;
    gst_query_parse_buffering_range(query, &format, nullptr, nullptr, nullptr);
    // end stays -1 when no range can be reported. Percent format reports the full 0 to
    // GST_FORMAT_PERCENT_MAX. Bytes with an open file report 0 to size. Any other format is
    // answered by the base class first, and a failure there fails the query.
    gint64 end = -1;
    if (format == GST_FORMAT_PERCENT)
        end = GST_FORMAT_PERCENT_MAX;
    else if (format == GST_FORMAT_BYTES && ASSET_SRC(base)->fd >= 0)
        end = static_cast<gint64>(ASSET_SRC(base)->size);
    else if (!GST_BASE_SRC_CLASS(parent_class)->query(base, query))
        return FALSE;
    // The range is set only when it is known; the 100 % and the stats are set in every case.
    if (end >= 0) {
        gst_query_set_buffering_range(query, format, 0, end, 0);
        gst_query_add_buffering_range(query, 0, end);
    }
    gst_query_set_buffering_percent(query, FALSE, 100);
    gst_query_set_buffering_stats(query, GST_BUFFERING_DOWNLOAD, 0, 0, 0);
    return TRUE;
}

// Leaves fd at -1 so a later finalize does not close it again.
gboolean asset_src_stop(GstBaseSrc* base) {
    auto* self = ASSET_SRC(base);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    return TRUE;
}

// Before a successful start there is no size, and GstBaseSrc is told so.
gboolean asset_src_get_size(GstBaseSrc* base, guint64* size) {
    auto* self = ASSET_SRC(base);
    if (self->fd < 0) return FALSE;
    *size = self->size;
    return TRUE;
}

// Always seekable, because fill reads with pread at an absolute offset and keeps no file position.
gboolean asset_src_is_seekable(GstBaseSrc*) { return TRUE; }

// An offset at or past the end gives EOS. The length is clipped to the bytes left: with a size of
// 100000, offset 65536 and length 65536, want is 34464. Short reads are repeated; a read of 0 (the
// file has shrunk) ends the loop. The buffer is cut to the bytes actually read and given its
// offsets.
GstFlowReturn asset_src_fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
    auto* self = ASSET_SRC(base);
    if (offset >= self->size) return GST_FLOW_EOS;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
    gsize want = MIN(static_cast<guint64>(length), self->size - offset);
    gsize got = 0;
    while (got < want) {
        ssize_t n = ::pread(self->fd, map.data + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            gst_buffer_unmap(buffer, &map);
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("read failed"), (nullptr));
            return GST_FLOW_ERROR;
        }
        if (n == 0) break;
        got += static_cast<gsize>(n);
    }
    gst_buffer_unmap(buffer, &map);
    // Nothing at all could be read at this offset, so it is reported as the end of the stream
    // rather than as an empty buffer.
    if (got == 0) return GST_FLOW_EOS;
    gst_buffer_resize(buffer, 0, static_cast<gssize>(got));
    GST_BUFFER_OFFSET(buffer) = offset;
    GST_BUFFER_OFFSET_END(buffer) = offset + got;
    return GST_FLOW_OK;
}

// Wires the property, the element metadata and pad, and the GstBaseSrc virtual methods to the
// functions above.
void asset_src_class_init(gpointer klass, gpointer) {
    parent_class = g_type_class_peek_parent(klass);
    auto* gobject_class = G_OBJECT_CLASS(klass);
    gobject_class->finalize = asset_src_finalize;
    gobject_class->set_property = asset_src_set_property;
    gobject_class->get_property = asset_src_get_property;
    g_object_class_install_property(
        gobject_class, PROP_LOCATION,
        g_param_spec_string("location", "Location", "asset:// URL to read", nullptr,
                            static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    auto* element_class = GST_ELEMENT_CLASS(klass);
    gst_element_class_set_static_metadata(element_class, "Tavelin asset source", "Source/File",
                                          "Reads the application's preview files", "Hollowick");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    auto* base_class = GST_BASE_SRC_CLASS(klass);
    base_class->start = asset_src_start;
    base_class->stop = asset_src_stop;
    base_class->get_size = asset_src_get_size;
    base_class->is_seekable = asset_src_is_seekable;
    base_class->fill = asset_src_fill;
    base_class->query = asset_src_query;
}

// The URI handler makes the element the source for "asset" URIs.
GstURIType uri_get_type(GType) { return GST_URI_SRC; }
const gchar* const* uri_get_protocols(GType) {
    static const gchar* protocols[] = {"asset", nullptr};
    return protocols;
}
gchar* uri_get_uri(GstURIHandler* handler) { return g_strdup(ASSET_SRC(handler)->uri); }
// Checks only that the URI has the asset form; the scope check waits for start. Setting through
// the property keeps one place that stores the URI.
gboolean uri_set_uri(GstURIHandler* handler, const gchar* uri, GError** error) {
    if (!tavelin::shell::path_from_asset_url(uri ? uri : "")) {
        g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "not an asset URL: %s", uri ? uri : "");
        return FALSE;
    }
    g_object_set(handler, "location", uri, nullptr);
    return TRUE;
}

void asset_src_uri_handler_init(gpointer iface, gpointer) {
    auto* i = static_cast<GstURIHandlerInterface*>(iface);
    i->get_type = uri_get_type;
    i->get_protocols = uri_get_protocols;
    i->get_uri = uri_get_uri;
    i->set_uri = uri_set_uri;
}

// Registers the type once, thread-safely. The URI handler interface is added before
// g_once_init_leave, so no caller ever sees the type without it.
GType asset_src_get_type() {
    static gsize type = 0;
    if (g_once_init_enter(&type)) {
        GType t = g_type_register_static_simple(GST_TYPE_BASE_SRC, "TavelinAssetSrc", sizeof(AssetSrcClass),
                                                asset_src_class_init, sizeof(AssetSrc), asset_src_init,
                                                static_cast<GTypeFlags>(0));
        const GInterfaceInfo uri_info = {asset_src_uri_handler_init, nullptr, nullptr};
        g_type_add_interface_static(t, GST_TYPE_URI_HANDLER, &uri_info);
        g_once_init_leave(&type, t);
    }
    return static_cast<GType>(type);
}

// Primary rank makes the element the preferred choice when a source is picked for an asset URI.
gboolean plugin_init(GstPlugin* plugin) {
    return gst_element_register(plugin, "tavelinassetsrc", GST_RANK_PRIMARY, asset_src_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE expands to a use of PACKAGE, so it must be defined before the macro.
#define PACKAGE "tavelin"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tavelinasset, "Source element for the asset URL scheme",
                  plugin_init, TAVELIN_VERSION, "Proprietary", "tavelin", "https://hollowick.com")
