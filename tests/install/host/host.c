/* A host program built outside the source tree against the installed
 * libraries: it touches each library through its public headers only, so a
 * missing header, a library left out of the link or a symbol not exported
 * makes it fail to build, and a wrong library at run time makes it fail. */
#include <gyrant-ports/ptz-common.h>
#include <gyrant-ports/ptz-port-config.h>
#include <gyrant-ports/ptz-port-protocol.h>
#include <gyrant-ports/ptz-port-serial.h>
#include <gyrant-ports/ptz-port.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(gboolean ok, const char *what)
{
  printf("host: %s: %s\n", what, ok ? "ok" : "FAILED");
  if (!ok)
    failures++;
}

static gboolean same_string(const gchar *a, const gchar *b)
{
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

static void check_config_record(void)
{
  PTZPortConfigSerial serial = {PTZ_PORT_CONFIG_TYPE_SERIAL, "RS485", 19200, 7, 2, "Even", FALSE, TRUE, TRUE, FALSE};
  GArray *bytes = ptz_port_config_serialize((const PTZPortConfig *)&serial);
  PTZPortConfig *back = bytes != NULL ? ptz_port_config_deserialize(bytes) : NULL;
  check(back != NULL && back->type == PTZ_PORT_CONFIG_TYPE_SERIAL && same_string(back->serial.port_mode, "RS485") &&
            back->serial.baud_rate == 19200 && back->serial.data_bits == 7 && back->serial.stop_bits == 2 &&
            same_string(back->serial.parity, "Even") && !back->serial.flow_control_rtscts &&
            back->serial.flow_control_xonxoff && back->serial.bias && !back->serial.termination,
        "configuration record round trip");
  ptz_port_config_deallocate(back);
  if (bytes != NULL)
    g_array_free(bytes, TRUE);
}

static void check_serializer(void)
{
  GArray *array = ptz_serialize_create_array();
  guint32 offset = 0;
  ptz_serialize_32bit(array, 0x01020304);
  ptz_serialize_string(array, "pan");
  guint32 number = ptz_deserialize_32bit(array, &offset);
  gchar *text = ptz_deserialize_string(array, &offset);
  check(number == 0x01020304 && same_string(text, "pan") && offset == array->len, "common serializer round trip");
  g_free(text);
  g_array_free(array, TRUE);
}

static void check_port_objects(void)
{
  PTZPort *port = ptz_port_dummy_new();
  check(PTZ_IS_PORT(port) && g_type_is_a(PTZ_TYPE_PORT_SERIAL, PTZ_TYPE_PORT), "port types registered");
  check(PTZ_PORT_GET_CLASS(port)->lock(port, 2, NULL, 0, NULL) && PTZ_PORT_GET_CLASS(port)->get_lock_type(port) == 2,
        "dummy port takes a lock");
  g_object_unref(port);
}

/* Whether the crypto library is mapped into this process. */
static gboolean crypto_mapped(void)
{
  gchar *maps = NULL;
  if (!g_file_get_contents("/proc/self/maps", &maps, NULL, NULL))
    return FALSE;
  gboolean mapped = strstr(maps, "/libcrypto.so") != NULL;
  g_free(maps);
  return mapped;
}

/* The first test case of RFC 2202: the digest comes from the library's
 * private crypto library, which a host that never asks for one does not
 * carry. */
static void check_digest(void)
{
  check(!crypto_mapped(), "no crypto library before the first digest");
  static const guint8 expected[] = {0xb6, 0x17, 0x31, 0x86, 0x55, 0x05, 0x72, 0x64, 0xe2, 0x8b,
                                    0xc0, 0xb6, 0xfb, 0x37, 0x8c, 0x8e, 0xf1, 0x46, 0xbe, 0x00};
  guint8 key[20];
  guint8 *digest = NULL;
  guint digest_length = 0;
  memset(key, 0x0b, sizeof key);
  gboolean made = create_digest(key, sizeof key, (const guint8 *)"Hi There", 8, &digest, &digest_length);
  check(made && digest_length == sizeof expected && memcmp(digest, expected, sizeof expected) == 0, "HMAC-SHA1 digest");
  check(crypto_mapped(), "the crypto library loaded for it");
  g_free(digest);
}

int main(void)
{
  check_config_record();
  check_serializer();
  check_port_objects();
  check_digest();
  if (failures != 0)
    return 1;
  printf("host: all checks passed\n");
  return 0;
}
