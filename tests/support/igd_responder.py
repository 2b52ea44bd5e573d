#!/usr/bin/env python3
"""The gateway side of a test network: answers UPnP IGD discovery (SSDP
M-SEARCH), serves a device description with the WANIPConnection control
actions, and answers NAT-PMP requests (RFC 6886). Written for the tests
from the public protocol descriptions, with the standard library only.

Every request is printed on stdout as one line of tab-separated fields:
the kind ("ssdp", "http", "soap", "natpmp"), a name, then key=value pairs.
"ready" is printed once every socket listens. The responder stops when its
standard input closes.

  igd_responder.py --address GATEWAY_IP [--upnp] [--refuse-add]
                   [--natpmp answer|refuse|silent|off]
"""

import argparse
import os
import select
import socket
import struct
import sys
import threading
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
NATPMP_PORT = 5351
IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
IPCONN_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"
CIF_TYPE = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
# The UPnP client takes a gateway whose external address is private or
# reserved (the documentation ranges included) for one without a connection,
# so the answer names a public address. It is only text in a reply: nothing
# ever connects to it.
EXTERNAL_ADDRESS = "1.2.3.4"
UUID = "uuid:5a1e7c3e-0000-4000-8000-000000000001"

_print_lock = threading.Lock()
_started = time.monotonic()


def record(kind, name, **fields):
    parts = [kind, name] + ["%s=%s" % (k, v) for k, v in fields.items()]
    with _print_lock:
        sys.stdout.write("\t".join(parts) + "\n")
        sys.stdout.flush()


def device_description():
    return """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <specVersion><major>1</major><minor>0</minor></specVersion>
 <device>
  <deviceType>%(igd)s</deviceType>
  <friendlyName>Test gateway</friendlyName>
  <manufacturer>Test</manufacturer>
  <modelName>Test gateway</modelName>
  <UDN>%(uuid)s</UDN>
  <deviceList>
   <device>
    <deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <friendlyName>WAN device</friendlyName>
    <UDN>%(uuid)s-wan</UDN>
    <serviceList>
     <service>
      <serviceType>%(cif)s</serviceType>
      <serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
      <SCPDURL>/cif.xml</SCPDURL>
      <controlURL>/ctl/cif</controlURL>
      <eventSubURL>/evt/cif</eventSubURL>
     </service>
    </serviceList>
    <deviceList>
     <device>
      <deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
      <friendlyName>WAN connection</friendlyName>
      <UDN>%(uuid)s-conn</UDN>
      <serviceList>
       <service>
        <serviceType>%(ipconn)s</serviceType>
        <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
        <SCPDURL>/ipconn.xml</SCPDURL>
        <controlURL>/ctl/ipconn</controlURL>
        <eventSubURL>/evt/ipconn</eventSubURL>
       </service>
      </serviceList>
     </device>
    </deviceList>
   </device>
  </deviceList>
 </device>
</root>
""" % {"igd": IGD_TYPE, "uuid": UUID, "cif": CIF_TYPE, "ipconn": IPCONN_TYPE}


def soap_envelope(body):
    return ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">'
            '<s:Body>%s</s:Body></s:Envelope>\r\n' % body)


def soap_response(service, action, values):
    args = "".join("<%s>%s</%s>" % (k, v, k) for k, v in values)
    return soap_envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, service, args, action))


def soap_fault(code, description):
    return soap_envelope(
        '<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>'
        '<detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">'
        '<errorCode>%d</errorCode><errorDescription>%s</errorDescription>'
        '</UPnPError></detail></s:Fault>' % (code, description))


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def make_handler(options):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def reply(self, status, text, content_type='text/xml; charset="utf-8"'):
            data = text.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            record("http", "GET", path=self.path)
            if self.path == "/rootDesc.xml":
                self.reply(200, device_description())
            else:
                self.reply(404, "not found", "text/plain")

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            action_header = self.headers.get("SOAPAction", "").strip('"')
            service, _, action = action_header.partition("#")
            args = {}
            try:
                envelope = ET.fromstring(body)
                for element in envelope.iter():
                    if local_name(element.tag) == action:
                        for child in element:
                            args[local_name(child.tag)] = child.text or ""
            except ET.ParseError:
                record("soap", "unparsable", path=self.path)
                self.reply(500, soap_fault(402, "Invalid Args"))
                return
            record("soap", action, path=self.path, **args)
            if self.path != "/ctl/ipconn":
                self.reply(500, soap_fault(401, "Invalid Action"))
            elif action == "GetStatusInfo":
                self.reply(200, soap_response(service, action, [
                    ("NewConnectionStatus", "Connected"),
                    ("NewLastConnectionError", "ERROR_NONE"),
                    ("NewUptime", "42")]))
            elif action == "GetExternalIPAddress":
                self.reply(200, soap_response(service, action, [("NewExternalIPAddress", EXTERNAL_ADDRESS)]))
            elif action == "AddPortMapping":
                if options.refuse_add:
                    self.reply(500, soap_fault(718, "ConflictInMappingEntry"))
                else:
                    self.reply(200, soap_response(service, action, []))
            elif action == "DeletePortMapping":
                self.reply(200, soap_response(service, action, []))
            else:
                self.reply(500, soap_fault(401, "Invalid Action"))

    return Handler


def answer_ssdp(sock, location):
    data, ancillary, _, peer = sock.recvmsg(4096, socket.CMSG_SPACE(8))
    ttl = ""
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == socket.IP_TTL:
            ttl = str(int.from_bytes(value[:4], sys.byteorder))
    text = data.decode("latin-1")
    lines = text.split("\r\n")
    if not lines or not lines[0].upper().startswith("M-SEARCH"):
        record("ssdp", "other", size=len(data))
        return
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers[name.strip().upper()] = value.strip()
    st = headers.get("ST", "")
    record("ssdp", "M-SEARCH", st=st, man=headers.get("MAN", ""), mx=headers.get("MX", ""), ttl=ttl)
    if st not in (IGD_TYPE, IPCONN_TYPE, "upnp:rootdevice", "ssdp:all"):
        return
    if st == "ssdp:all":
        st = IGD_TYPE
    answer = ("HTTP/1.1 200 OK\r\n"
              "CACHE-CONTROL: max-age=120\r\n"
              "ST: %s\r\n"
              "USN: %s::%s\r\n"
              "EXT:\r\n"
              "SERVER: Linux UPnP/1.0 TestGateway/1.0\r\n"
              "LOCATION: %s\r\n"
              "\r\n" % (st, UUID, st, location))
    sock.sendto(answer.encode(), peer)


def answer_natpmp(sock, mode):
    data, peer = sock.recvfrom(1100)
    epoch = int(time.monotonic() - _started)
    if len(data) < 2:
        record("natpmp", "short", size=len(data))
        return
    version, op = data[0], data[1]
    # Result codes: 0 success, 2 not authorized or refused.
    result = 2 if mode == "refuse" else 0
    if op == 0:
        record("natpmp", "publicaddress", version=version, size=len(data))
        answer = struct.pack("!BBHI4s", 0, 128, result, epoch, socket.inet_aton(EXTERNAL_ADDRESS))
    elif op in (1, 2) and len(data) >= 12:
        _, _, _, internal, external, lifetime = struct.unpack("!BBHHHI", data[:12])
        record("natpmp", "map", version=version, protocol="udp" if op == 1 else "tcp",
               internal=internal, external=external, lifetime=lifetime)
        answer = struct.pack("!BBHIHHI", 0, 128 + op, result, epoch, internal, external, lifetime)
    else:
        record("natpmp", "unknown", version=version, op=op, size=len(data))
        answer = struct.pack("!BBHI", 0, 128 + op, 5, epoch)  # unsupported opcode
    if mode != "silent":
        sock.sendto(answer, peer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--upnp", action="store_true")
    parser.add_argument("--refuse-add", action="store_true")
    parser.add_argument("--natpmp", choices=["answer", "refuse", "silent", "off"], default="off")
    options = parser.parse_args()

    # The HTTP server runs on a thread of its own: a SOAP request is recorded
    # before it is answered, and the client waits for the answer. The UDP
    # sockets are served here together with stdin, so that at the end of
    # input every datagram that has arrived is still recorded.
    udp = {}
    if options.upnp:
        http = ThreadingHTTPServer((options.address, 0), make_handler(options))
        location = "http://%s:%d/rootDesc.xml" % (options.address, http.server_address[1])
        threading.Thread(target=http.serve_forever, daemon=True).start()

        ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        ssdp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ssdp.bind(("", SSDP_PORT))
        membership = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(options.address)
        ssdp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        # The time-to-live each search arrives with is recorded too.
        ssdp.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # 12 on Linux
        udp[ssdp] = lambda sock: answer_ssdp(sock, location)
    if options.natpmp != "off":
        natpmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        natpmp.bind((options.address, NATPMP_PORT))
        udp[natpmp] = lambda sock: answer_natpmp(sock, options.natpmp)
    for sock in udp:
        sock.setblocking(False)
    record("ready", "ready")

    stdin = sys.stdin.fileno()
    while True:
        readable, _, _ = select.select([stdin] + list(udp), [], [])
        for sock in readable:
            if sock != stdin:
                udp[sock](sock)
        if stdin in readable and not os.read(stdin, 4096):
            break
    for sock, answer in udp.items():
        while select.select([sock], [], [], 0)[0]:
            answer(sock)

if __name__ == "__main__":
    main()
