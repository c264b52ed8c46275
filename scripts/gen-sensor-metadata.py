#!/usr/bin/python3
"""Writes the server's default sensor documents under resources/.

The documents are the server's defaults of what a sensor publishes about
itself at run time: the parameter metadata of the current release (957
parameters) and of the V17 release (171), the default configuration, the
default virtual configuration, the device-specific overrides, the forwardable
sensor endpoints, the package and input-file lists and the rename tables.
Everything is derived from the tables below, so the documents agree with each
other: every package switch and option named in the package list is a
parameter, every renamed key exists under its new name in the current
document and under its old name in the V17 document, and so on.

Run from the top of the checkout: scripts/gen-sensor-metadata.py
The output is deterministic; commit it together with changes to this script.
"""

import hashlib
import json
import os
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENSORAPI = os.path.join(TOP, "resources", "sensorapi")
TABLES = os.path.join(TOP, "resources", "metadata")

SCHEMA_ID = "https://sensor.vantrel.local/schemas/configuration.json"
SCHEMA = "http://json-schema.org/draft-07/schema#"

# ---------------------------------------------------------------------------
# packages

# (package name without "vantrel:", summary). The switch of each package is
# bro.pkgs.vantrel.<name with "-" as "_">.loaded.
PACKAGES = [
    ("zorpapcap", "Packet capture to object storage driven by capture rules"),
    ("bzar", "Detection of ATT&CK lateral movement over SMB and DCE-RPC"),
    ("application-identification", "Identification of applications from traffic features"),
    ("conn-burst", "Detection of connection bursts and long-lived connections"),
    ("smb-analysis", "Detailed SMB file and share activity"),
    ("zeek-ja4", "JA4 client and server fingerprints"),
    ("zeek-dns-tunnels", "Detection of DNS tunnelling"),
    ("zeek-ssl-inventory", "Inventory of TLS certificates and server names"),
    ("long-connections", "Reporting of long-running connections"),
    ("zeek-http-stalling", "Detection of slow HTTP request attacks"),
    # the packages of the releases with the advanced Suricata features
    ("suricata-eve-bridge", "Suricata alerts joined to Zeek connection records"),
    ("community-id", "Community ID flow hashes in every log"),
    ("file-extraction", "Extraction of transferred files by type"),
    ("ics-modbus", "Modbus/TCP analysis"),
    ("ics-dnp3", "DNP3 analysis"),
    ("ics-enip", "EtherNet/IP and CIP analysis"),
    ("ics-bacnet", "BACnet analysis"),
    ("ics-s7comm", "S7comm analysis"),
    ("kerberos-analysis", "Kerberos ticket analysis"),
    ("ldap-analysis", "LDAP search and bind analysis"),
    ("ntlm-analysis", "NTLM authentication analysis"),
    ("rdp-inference", "RDP session inference"),
    ("ssh-inference", "SSH session behaviour inference"),
    ("quic-analysis", "QUIC handshake analysis"),
    ("dhcp-fingerprint", "DHCP client fingerprints"),
    ("os-fingerprint", "Passive operating-system fingerprints"),
    ("dga-detection", "Detection of algorithmically generated domains"),
    ("beacon-detection", "Detection of periodic beaconing"),
    ("data-exfiltration", "Detection of large outbound transfers"),
    ("port-scan", "Detection of port and address scans"),
    ("cert-validation", "Validation of certificate chains"),
    ("encrypted-dns", "Detection of DNS over HTTPS and TLS"),
    ("tor-detection", "Detection of Tor traffic"),
    # further packages
    ("asset-inventory", "Inventory of hosts, services and software"),
    ("conn-summary", "Periodic connection summaries"),
    ("dns-summary", "Periodic DNS summaries"),
    ("http-summary", "Periodic HTTP summaries"),
    ("known-hosts", "Known hosts log"),
    ("known-services", "Known services log"),
    ("known-certs", "Known certificates log"),
    ("known-devices", "Known devices log"),
    ("software-inventory", "Software versions seen on the network"),
    ("user-agent-analysis", "User-agent strings and their anomalies"),
    ("mac-vendors", "MAC address vendor lookup"),
    ("geoip-enrichment", "Geographic enrichment of addresses"),
    ("asn-enrichment", "Autonomous-system enrichment of addresses"),
    ("intel-extensions", "Extended intel framework seen-types"),
    ("intel-expiry", "Expiry of intel items"),
    ("notice-severity", "Severity levels for notices"),
    ("notice-suppression", "Suppression of repeated notices"),
    ("weird-filter", "Filtering of noisy weird events"),
    ("log-sampling", "Sampling of high-volume logs"),
    ("log-filter", "Filtering of log records by network"),
    ("smtp-attachments", "SMTP attachment analysis"),
    ("smtp-url-extract", "URLs extracted from e-mail bodies"),
    ("ftp-analysis", "FTP command and transfer analysis"),
    ("tftp-analysis", "TFTP analysis"),
    ("snmp-analysis", "SNMP analysis"),
    ("ntp-analysis", "NTP analysis"),
    ("sip-analysis", "SIP analysis"),
    ("rtp-analysis", "RTP stream analysis"),
    ("mqtt-analysis", "MQTT analysis"),
    ("redis-analysis", "Redis protocol analysis"),
    ("mysql-analysis", "MySQL protocol analysis"),
    ("postgres-analysis", "PostgreSQL protocol analysis"),
    ("tds-analysis", "TDS (SQL Server) analysis"),
    ("vnc-analysis", "VNC analysis"),
    ("telnet-analysis", "Telnet analysis"),
    ("irc-analysis", "IRC analysis"),
    ("socks-analysis", "SOCKS proxy analysis"),
    ("http-post-bodies", "Logging of HTTP POST bodies"),
    ("http-headers", "Logging of selected HTTP headers"),
    ("cookie-analysis", "HTTP cookie analysis"),
    ("webshell-detection", "Detection of web shells"),
    ("sql-injection", "Detection of SQL injection attempts"),
    ("ssh-bruteforce", "Detection of SSH password guessing"),
    ("ftp-bruteforce", "Detection of FTP password guessing"),
    ("cleartext-passwords", "Detection of cleartext credentials"),
    ("self-signed-certs", "Detection of self-signed certificates"),
    ("expired-certs", "Detection of expired certificates"),
    ("weak-ciphers", "Detection of weak TLS ciphers"),
    ("icmp-tunnels", "Detection of ICMP tunnelling"),
    ("arp-spoofing", "Detection of ARP spoofing"),
    ("dhcp-rogue", "Detection of rogue DHCP servers"),
    ("vlan-tracking", "VLAN and tunnel tracking"),
    ("flow-metrics", "Flow counters per interface"),
    ("capture-loss", "Capture-loss reporting"),
    ("stats-extended", "Extended engine statistics"),
    ("pcap-index", "Indexing of captured packets"),
    ("ja3-legacy", "JA3 client fingerprints"),
]
assert len(PACKAGES) == 90, len(PACKAGES)
ADVANCED_SURICATA = [name for name, _ in PACKAGES[10:33]]
assert len(ADVANCED_SURICATA) == 23


def pkg_part(name):
    return name.replace("-", "_")


def pkg_key(name):
    return "bro.pkgs.vantrel.%s.loaded" % pkg_part(name)


# Options per package: (option, core type, default, summary). The packages
# with options are the first 33 of this table's keys in PACKAGE_OPTIONS.
PACKAGE_OPTIONS = {
    "zorpapcap": [("host_name", "Text", "", "Host name the captures are filed under"),
                  ("max_rules", "UnsignedInteger", "64", "Largest number of capture rules")],
    "bzar": [("attack_lateral_movement.enable", "Boolean", "true", "Report lateral movement"),
             ("attack_discovery.enable", "Boolean", "true", "Report discovery techniques"),
             ("rpc_limit", "UnsignedInteger", "100", "Calls per host before a report")],
    "application-identification": [("min_confidence", "UnsignedInteger", "70", "Least confidence reported"),
                                   ("unknown.notice", "Boolean", "false", "Raise a notice for unknown applications")],
    "conn-burst": [("burst_detect.enable", "Boolean", "true", "Detect connection bursts"),
                   ("long_conn_detect.enable", "Boolean", "true", "Detect long-lived connections"),
                   ("burst.notice", "Boolean", "false", "Raise a notice for each burst"),
                   ("burst_threshold", "UnsignedInteger", "500", "Connections per minute that make a burst")],
    "smb-analysis": [("log_files.enable", "Boolean", "true", "Log SMB file access"),
                     ("log_shares.enable", "Boolean", "true", "Log SMB share access"),
                     ("ignore_ipc", "Boolean", "true", "Leave out the IPC$ share")],
    "zeek-ja4": [("ja4s.enable", "Boolean", "true", "Compute server fingerprints"),
                 ("ja4h.enable", "Boolean", "false", "Compute HTTP fingerprints")],
    "zeek-dns-tunnels": [("query_length", "UnsignedInteger", "75", "Query length that counts as suspicious"),
                         ("entropy_threshold", "UnsignedInteger", "4", "Label entropy that counts as suspicious"),
                         ("request_count", "UnsignedInteger", "100", "Queries per domain before a report"),
                         ("ignore_domains", "DNSList", "", "Domains never reported")],
    "zeek-ssl-inventory": [("log_sni.enable", "Boolean", "true", "Log server names")],
    "long-connections": [("duration", "UnsignedInteger", "3600", "Seconds after which a connection is long")],
    "zeek-http-stalling": [("timeout", "UnsignedInteger", "30", "Seconds before a request counts as stalled")],
    "file-extraction": [("mime_types", "Text", "application/x-dosexec", "MIME types extracted"),
                        ("max_size", "UnsignedInteger", "10485760", "Largest file extracted (bytes)")],
    "ics-modbus": [("ports", "PortWithProtocolList", "502/tcp", "Ports analysed")],
    "ics-dnp3": [("ports", "PortWithProtocolList", "20000/tcp", "Ports analysed")],
    "dga-detection": [("threshold", "UnsignedInteger", "80", "Score that counts as generated")],
    "beacon-detection": [("min_connections", "UnsignedInteger", "20", "Connections before a pair is scored"),
                         ("ignore_networks", "NetworkList", "", "Networks never scored")],
    "data-exfiltration": [("bytes_threshold", "UnsignedInteger", "1073741824", "Outbound bytes that make a report")],
    "port-scan": [("address_threshold", "UnsignedInteger", "25", "Addresses before an address scan is reported"),
                  ("port_threshold", "UnsignedInteger", "15", "Ports before a port scan is reported"),
                  ("ignore_scanners", "AddressList", "", "Addresses never reported")],
    "tor-detection": [("exit_list.enable", "Boolean", "true", "Match the Tor exit-node list")],
    "asset-inventory": [("interval", "UnsignedInteger", "3600", "Seconds between inventory reports")],
    "known-hosts": [("networks", "NetworkList", "", "Networks whose hosts are listed")],
    "known-services": [("networks", "NetworkList", "", "Networks whose services are listed")],
    "geoip-enrichment": [("fields", "Set", "country", "Fields added to the logs")],
    "notice-severity": [("default_level", "Set", "medium", "Level of notices without one")],
    "notice-suppression": [("interval", "UnsignedInteger", "3600", "Seconds a repeated notice is suppressed")],
    "weird-filter": [("ignore", "Text", "", "Weird names never logged")],
    "log-sampling": [("rate", "UnsignedInteger", "100", "One record in this many is kept")],
    "log-filter": [("exclude_networks", "NetworkList", "", "Networks whose records are dropped")],
    "http-post-bodies": [("max_length", "UnsignedInteger", "1024", "Bytes of a body logged")],
    "http-headers": [("names", "Text", "x-forwarded-for", "Header names logged")],
    "ssh-bruteforce": [("threshold", "UnsignedInteger", "30", "Failed logins before a report")],
    "cleartext-passwords": [("log_passwords", "Boolean", "false", "Log the passwords found")],
    "capture-loss": [("watch_interval", "UnsignedInteger", "900", "Seconds between reports")],
    "pcap-index": [("retention_days", "UnsignedInteger", "7", "Days an index is kept")],
}

# Packages with features: package -> [(feature, summary, [(option, type,
# default, summary)])]. Feature switches are
# bro.pkgs.vantrel.<pkg>.features.<feature>.enable, their options
# bro.pkgs.vantrel.<pkg>.features.<feature>.<option>.
PACKAGE_FEATURES = {
    "zorpapcap": [("ossync", "Synchronise captures to the object store", [])],
    "bzar": [("file_hashes", "Hash files written over SMB", [])],
    "application-identification": [("tls_inference", "Infer applications inside TLS",
                                    [("min_packets", "UnsignedInteger", "10", "Packets before inference")])],
    "file-extraction": [("hashes", "Hash extracted files", [])],
    "ics-modbus": [("register_tracking", "Track register writes", [])],
    "dga-detection": [("nxdomain_weight", "Weigh failed lookups", [])],
    "beacon-detection": [("jitter_tolerance", "Tolerate timing jitter",
                          [("percent", "UnsignedInteger", "10", "Jitter tolerated (percent)")])],
    "asset-inventory": [("software", "Include software versions", [])],
    "port-scan": [("backscatter", "Report backscatter", [])],
}
assert len(PACKAGE_OPTIONS) == 33, len(PACKAGE_OPTIONS)
assert len(PACKAGE_FEATURES) == 9

# The packages whose options moved: old package part of the key -> new.
MOVED_PACKAGE_KEYS = [
    ("bro_smb_analysis", "smb_analysis", ["log_files.enable", "log_shares.enable", "ignore_ipc"]),
    ("ja4", "zeek_ja4", ["ja4s.enable", "ja4h.enable"]),
    ("bro_dns_tunnels", "zeek_dns_tunnels", ["query_length", "entropy_threshold", "request_count", "ignore_domains"]),
]
RENAMED_OPTIONS = [  # inside conn-burst
    ("burst_detect", "burst_detect.enable"),
    ("long_conn_detect", "long_conn_detect.enable"),
    ("raise_notice", "burst.notice"),
]
PKG_NAME_CHANGES = [
    ("vantrel:mitre-bzar", "vantrel:bzar"),
    ("vantrel:bro-smb-analysis", "vantrel:smb-analysis"),
    ("vantrel:bro-dns-tunnels", "vantrel:zeek-dns-tunnels"),
    ("vantrel:bro-ssl-inventory", "vantrel:zeek-ssl-inventory"),
    ("vantrel:bro-long-connections", "vantrel:long-connections"),
    ("vantrel:bro-http-stalling", "vantrel:zeek-http-stalling"),
]

NAME_CHANGES = []
for old, new in RENAMED_OPTIONS:
    NAME_CHANGES.append(("bro.pkgs.vantrel.conn_burst.config." + old, "bro.pkgs.vantrel.conn_burst.config." + new))
for old, new, opts in MOVED_PACKAGE_KEYS:
    for o in opts:
        NAME_CHANGES.append(("bro.pkgs.vantrel.%s.config.%s" % (old, o), "bro.pkgs.vantrel.%s.config.%s" % (new, o)))
NAME_CHANGES += [
    ("bro.export.kafka.defender.enable", "bro.export.defender.enable"),
    ("bro.export.kafka.defender.tenant_id", "bro.export.defender.tenant_id"),
    ("network.management.ipv4.dhcp.enable", "network.eth0.ipv4.dhcp.enable"),
    ("network.management.ipv4.static.address", "network.eth0.ipv4.static.address"),
    ("network.management.ipv4.static.gateway", "network.eth0.ipv4.static.gateway.address"),
    ("network.management.ipv4.static.subnet", "network.eth0.ipv4.static.subnet"),
    ("network.management.ipv6.auto_dhcp.enable", "network.eth0.ipv6.dhcp.enable"),
    ("network.management.ipv6.enable", "network.eth0.ipv6.enable"),
    ("network.management.ipv6.static.address", "network.eth0.ipv6.static.address"),
    ("network.management.ipv6.static.gateway", "network.eth0.ipv6.static.gateway.address"),
    ("network.management.ipv6.static.prefix", "network.eth0.ipv6.static.prefix"),
    ("zorpapcap.tryout-mode", "zorpapcap.tryout_mode.enable"),
    ("zorpapcap.tryout_mode", "zorpapcap.tryout_mode.enable"),
]
assert len(NAME_CHANGES) == 25, len(NAME_CHANGES)

# ---------------------------------------------------------------------------
# parameters

JSON_TYPE = {
    "Boolean": "boolean", "UnsignedInteger": "integer", "Set": "", "InterfaceRoute": "",
}


class Params:
    def __init__(self):
        self.props = {}

    def add(self, key, core, default=None, summary=None, controller="", **extra):
        assert key not in self.props, key
        if default is None:
            default = {"Boolean": "false", "UnsignedInteger": "0"}.get(core, "")
        summary = summary or key.split(".")[-1].replace("_", " ").capitalize()
        rec = {
            "vx:accessType": "ReadWrite",
            "vx:controller": controller,
            "vx:description": summary + ".",
            "vx:name": key,
            "vx:mandatory": False,
            "vx:summary": summary,
            "vx:type": core,
            "type": JSON_TYPE.get(core, "string"),
            "vx:multiValuedCSV": core in ("AddressList", "NetworkList", "DNSList", "PortWithProtocolList",
                                          "DNSWithMandatoryPortList"),
            "vx:deviceSpecific": False,
            "vx:systemSetting": False,
            "vx:validator": "",
            "vx:requiresReboot": False,
        }
        if default != "":
            rec["vx:default"] = default
        if core == "Password":
            rec["vx:accessType"] = "WriteOnly"
            rec["writeOnly"] = True
            rec["vx:encoding"] = extra.pop("encoding", "PlainText")
            rec["vx:accountType"] = extra.pop("account", "External")
            rec.pop("vx:default", None)
        if core == "UnsignedInteger":
            rec["minimum"] = extra.pop("minimum", 0)
        if core == "Set":
            rec["enum"] = extra.pop("enum")
            rec["vx:choices"] = [e.replace("_", " ").capitalize() for e in rec["enum"]]
        if core == "Address":
            rec["oneOf"] = [{"format": "ipv4"}, {"format": "ipv6"}]
        if core == "URL":
            rec["format"] = "uri"
        for k, v in extra.items():
            rec[{"device": "vx:deviceSpecific", "reboot": "vx:requiresReboot", "validator": "vx:validator",
                 "maximum": "maximum", "mandatory": "vx:mandatory", "system": "vx:systemSetting",
                 "internal": "vx:internalController"}[k]] = v
        rec = {k: v for k, v in rec.items() if v is not None}
        self.props[key] = rec
        return rec

    def password(self, key, summary=None, controller="", internal=False):
        return self.add(key, "Password", summary=summary, controller=controller,
                        encoding="Crypt" if internal else "PlainText", account="Internal" if internal else "External")


def current_params(p, options_per_package):
    # network: the management interface eth0 and the monitor/auxiliary ports
    for i in range(8):
        e = "network.eth%d" % i
        p.add(e + ".enable", "Boolean", "true" if i == 0 else "false", "Interface eth%d enabled" % i, device=True)
        p.add(e + ".description", "Text", "", "Interface eth%d description" % i, controller=e + ".enable", device=True)
        p.add(e + ".mtu", "UnsignedInteger", "1500", "Interface eth%d MTU" % i, controller=e + ".enable",
              device=True, maximum=9216)
        p.add(e + ".ipv4.dhcp.enable", "Boolean", "true" if i == 0 else "false", "DHCP for IPv4 on eth%d" % i,
              controller=e + ".enable", device=True)
        p.add(e + ".ipv4.static.address", "Address", "", "Static IPv4 address of eth%d" % i,
              controller="!" + e + ".ipv4.dhcp.enable", device=True)
        p.add(e + ".ipv4.static.subnet", "Text", "", "Static IPv4 subnet mask of eth%d" % i,
              controller="!" + e + ".ipv4.dhcp.enable", device=True)
        p.add(e + ".ipv4.static.gateway.address", "Address", "", "Static IPv4 gateway of eth%d" % i,
              controller="!" + e + ".ipv4.dhcp.enable", device=True)
        p.add(e + ".ipv6.enable", "Boolean", "false", "IPv6 on eth%d" % i, controller=e + ".enable", device=True)
        p.add(e + ".ipv6.dhcp.enable", "Boolean", "true", "DHCP for IPv6 on eth%d" % i,
              controller=e + ".ipv6.enable", device=True)
        p.add(e + ".ipv6.static.address", "Address", "", "Static IPv6 address of eth%d" % i,
              controller="!" + e + ".ipv6.dhcp.enable", device=True)
        p.add(e + ".ipv6.static.prefix", "UnsignedInteger", "64", "Static IPv6 prefix length of eth%d" % i,
              controller="!" + e + ".ipv6.dhcp.enable", device=True, maximum=128)
        p.add(e + ".ipv6.static.gateway.address", "Address", "", "Static IPv6 gateway of eth%d" % i,
              controller="!" + e + ".ipv6.dhcp.enable", device=True)
        p.add(e + ".routes", "InterfaceRoute", "", "Static routes through eth%d" % i, controller=e + ".enable",
              device=True)
    p.add("network.monitor.speed", "Set", "auto", "Default speed of monitor interfaces",
          enum=["auto", "1000", "10000", "25000", "40000", "100000"])
    p.add("network.monitor.interfaces", "Text", "", "Monitor interfaces", device=True)
    for i in range(8):
        m = "network.monitor.eth%d" % i
        p.add(m + ".speed", "Set", "auto", "Speed of monitor interface eth%d" % i,
              enum=["auto", "1000", "10000", "25000", "40000", "100000"])
        p.add(m + ".offload.enable", "Boolean", "false", "Hardware offload on eth%d" % i)
        p.add(m + ".bpf_filter", "Text", "", "Capture filter of eth%d" % i)
    p.add("network.hostname", "Text", "sensor", "Host name", device=True, mandatory=True)
    p.add("network.domain", "Text", "", "Domain name", device=True)
    p.add("network.dns.servers", "AddressList", "", "DNS servers", device=True)
    p.add("network.dns.search", "DNSList", "", "DNS search domains", device=True)
    p.add("network.ntp.servers", "DNSList", "pool.ntp.org", "NTP servers")
    p.add("network.routing.management.interface", "Text", "eth0", "Management interface", device=True)
    p.add("network.management.proxy.enable", "Boolean", "false", "Use a web proxy")
    p.add("network.management.proxy.host", "DNSWithMandatoryPort", "", "Proxy host and port",
          controller="network.management.proxy.enable")
    p.add("network.management.proxy.username", "Text", "", "Proxy user name",
          controller="network.management.proxy.enable")
    p.password("network.management.proxy.password", "Proxy password", "network.management.proxy.enable")
    p.add("network.management.proxy.no_proxy", "DNSList", "", "Hosts reached without the proxy",
          controller="network.management.proxy.enable")

    # Zeek engine and site
    p.add("bro.enable", "Boolean", "true", "Zeek enabled")
    p.add("bro.site.local_nets", "NetworkList", "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16", "Local networks")
    p.add("bro.site.local_zones", "DNSList", "", "Local DNS zones")
    p.add("bro.workers", "UnsignedInteger", "0", "Zeek worker processes (0 for automatic)", maximum=256)
    p.add("bro.logs.rotation_interval", "UnsignedInteger", "3600", "Seconds between log rotations")
    p.add("bro.logs.retention_days", "UnsignedInteger", "30", "Days logs are kept", maximum=3650)
    p.add("bro.logs.disabled", "Text", "", "Logs not written")
    p.add("bro.logs.json.enable", "Boolean", "true", "Logs written as JSON")
    p.add("bro.intel.enable", "Boolean", "true", "Intel framework enabled")
    p.add("bro.intel.expire_days", "UnsignedInteger", "30", "Days before intel expires",
          controller="bro.intel.enable")
    p.add("bro.notice.email", "Text", "", "Notice e-mail recipients")
    p.add("bro.capture.snaplen", "UnsignedInteger", "9216", "Capture snap length")
    p.add("bro.capture.checksum_offload", "Boolean", "true", "Ignore checksums")

    # exporters
    ex = "bro.export."
    p.add(ex + "kafka.enable", "Boolean", "false", "Kafka export")
    k = ex + "kafka.enable"
    p.add(ex + "kafka.brokers", "DNSWithMandatoryPortList", "", "Kafka brokers", controller=k)
    p.add(ex + "kafka.topic_template", "Text", "zeek-{log}", "Kafka topic template")
    p.add(ex + "kafka.format", "Set", "json", "Kafka record format", controller=k, enum=["json", "avro"])
    p.add(ex + "kafka.prefix", "Text", "", "Kafka topic prefix", controller=k)
    p.add(ex + "kafka.suffix", "Text", "", "Kafka topic suffix", controller=k)
    p.add(ex + "kafka.compression", "Set", "none", "Kafka compression", controller=k,
          enum=["none", "gzip", "snappy", "lz4", "zstd"])
    p.add(ex + "kafka.sasl.enable", "Boolean", "false", "Kafka SASL authentication", controller=k)
    p.add(ex + "kafka.sasl_username", "Text", "", "Kafka SASL user name", controller=ex + "kafka.sasl.enable")
    p.password(ex + "kafka.sasl_password", "Kafka SASL password", ex + "kafka.sasl.enable")
    p.add(ex + "kafka.tls.enable", "Boolean", "false", "Kafka over TLS", controller=k)
    p.add(ex + "kafka.logs", "Text", "", "Logs sent to Kafka", controller=k)
    p.add(ex + "defender.enable", "Boolean", "false", "Microsoft Defender export")
    p.add(ex + "defender.tenant_id", "Text", "", "Defender tenant id", controller=ex + "defender.enable")
    es = ex + "elasticsearch."
    p.add(es + "enable", "Boolean", "false", "Elasticsearch export")
    p.add(es + "servers", "Text", "", "Elasticsearch servers", controller=es + "enable")
    p.add(es + "username", "Text", "", "Elasticsearch user name", controller=es + "enable")
    p.password(es + "password", "Elasticsearch password", es + "enable")
    p.add(es + "index_prefix", "Text", "zeek", "Elasticsearch index prefix", controller=es + "enable")
    p.add(es + "bulk_size_limit", "UnsignedInteger", "100000", "Elasticsearch bulk size limit",
          controller=es + "enable")
    p.add(es + "tls.verify", "Boolean", "true", "Verify the Elasticsearch certificate", controller=es + "enable")
    s3 = ex + "s3."
    p.add(s3 + "enable", "Boolean", "false", "S3 export")
    p.add(s3 + "bucket", "Text", "", "S3 bucket", controller=s3 + "enable")
    p.add(s3 + "region", "Text", "us-east-1", "S3 region", controller=s3 + "enable")
    p.add(s3 + "access_key_id", "Text", "", "S3 access key id", controller=s3 + "enable")
    p.password(s3 + "secret_access_key", "S3 secret access key", s3 + "enable")
    p.add(s3 + "prefix", "Text", "", "S3 object prefix", controller=s3 + "enable")
    p.add(s3 + "interval", "UnsignedInteger", "300", "Seconds between S3 uploads", controller=s3 + "enable")
    sf = ex + "sftp."
    p.add(sf + "enable", "Boolean", "false", "SFTP export")
    p.add(sf + "server", "DNSWithPort", "", "SFTP server", controller=sf + "enable")
    p.add(sf + "username", "Text", "", "SFTP user name", controller=sf + "enable")
    p.add(sf + "path", "Text", "", "SFTP directory", controller=sf + "enable")
    p.password(sf + "key_fingerprint", "SFTP server key fingerprint", sf + "enable")
    p.password(sf + "private_key", "SFTP private key", sf + "enable")
    p.password(sf + "public_key", "SFTP public key", sf + "enable")
    hec = ex + "hec."
    p.add(hec + "enable", "Boolean", "false", "HTTP event collector export")
    p.add(hec + "server", "URL", "", "HTTP event collector URL", controller=hec + "enable")
    p.password(hec + "token", "HTTP event collector token", hec + "enable")
    p.add(hec + "index", "Text", "", "HTTP event collector index", controller=hec + "enable")
    p.add(hec + "source_type", "Text", "", "HTTP event collector source type", controller=hec + "enable")
    p.add(hec + "fields", "JSONString", "", "HTTP event collector extra fields", controller=hec + "enable",
          validator="validate_hec_fields")
    p.add(ex + "cids.enable", "Boolean", "false", "Export to the collective intrusion detection service")
    sp = ex + "splunk."
    p.add(sp + "enable", "Boolean", "false", "Splunk forwarder")
    p.add(sp + "servers_enable", "Boolean", "false", "Splunk forwarder servers", controller=sp + "enable")
    p.add(sp + "servers", "DNSWithMandatoryPortList", "", "Splunk indexers", controller=sp + "servers_enable")
    p.add(sp + "index", "Text", "zeek", "Splunk index", controller=sp + "enable")
    kn = ex + "kinesis."
    p.add(kn + "enable", "Boolean", "false", "Kinesis export")
    p.add(kn + "stream", "Text", "", "Kinesis stream", controller=kn + "enable")
    p.add(kn + "region", "Text", "us-east-1", "Kinesis region", controller=kn + "enable")
    p.add(kn + "access_key_id", "Text", "", "Kinesis access key id", controller=kn + "enable")
    p.password(kn + "secret_access_key", "Kinesis secret access key", kn + "enable")
    sy = ex + "syslog."
    p.add(sy + "enable", "Boolean", "false", "Syslog export")
    p.add(sy + "servers", "DNSWithMandatoryPortList", "", "Syslog servers", controller=sy + "enable")
    p.add(sy + "protocol", "Set", "udp", "Syslog transport", controller=sy + "enable", enum=["udp", "tcp", "tls"])
    p.add(sy + "facility", "Set", "local0", "Syslog facility", controller=sy + "enable",
          enum=["local%d" % i for i in range(8)])
    js = ex + "json."
    p.add(js + "enable", "Boolean", "false", "JSON-over-TCP export")
    p.add(js + "servers", "DNSWithMandatoryPortList", "", "JSON-over-TCP servers", controller=js + "enable")
    fl = ex + "files."
    p.add(fl + "enable", "Boolean", "false", "Export extracted files")
    p.add(fl + "max_size", "UnsignedInteger", "10485760", "Largest exported file (bytes)", controller=fl + "enable")
    p.add(fl + "destination", "Set", "s3", "Destination of exported files", controller=fl + "enable",
          enum=["s3", "sftp"])
    p.add("bro.exporters.dynamic.enable", "Boolean", "false", "Dynamic exporters")
    p.add("bro.exporters.instances", "Text", "", "Dynamic exporter instances", controller="bro.exporters.dynamic.enable")
    p.add("bro.exporters.disabled", "Text", "", "Disabled dynamic exporter instances",
          controller="bro.exporters.dynamic.enable")

    # Suricata
    p.add("suricata.enable", "Boolean", "false", "Suricata enabled")
    ag = {"aim_servers": "$HTTP_SERVERS", "dc_servers": "$HOME_NET", "dnp3_servers": "$HOME_NET",
          "dns_servers": "$HOME_NET", "enip_client": "$HOME_NET", "enip_server": "$HOME_NET",
          "external_net": "!$HOME_NET", "http_servers": "$HOME_NET", "modbus_client": "$HOME_NET",
          "modbus_server": "$HOME_NET", "smtp_servers": "$HOME_NET", "sql_servers": "$HOME_NET",
          "telnet_servers": "$HOME_NET"}
    for g, d in ag.items():
        p.add("suricata.address_groups." + g, "Text", d, "Suricata address group " + g.upper(),
              controller="suricata.enable")
    pg = {"dnp3_ports": "20000", "file_data_ports": "[$HTTP_PORTS,110,143]", "ftp_ports": "21",
          "http_ports": "80", "modbus_ports": "502", "oracle_ports": "1521", "shellcode_ports": "!80",
          "ssh_ports": "22", "vxlan_ports": "4789"}
    for g, d in pg.items():
        p.add("suricata.port_groups." + g, "Text", d, "Suricata port group " + g.upper(), controller="suricata.enable")
    p.add("suricata.config.detect.profile", "Set", "medium", "Suricata detection profile",
          controller="suricata.enable", enum=["low", "medium", "high", "custom"])
    p.add("suricata.config.eve.enable", "Boolean", "true", "Suricata EVE log", controller="suricata.enable")
    p.add("suricata.config.stream.memcap", "UnsignedInteger", "1073741824", "Suricata stream memory cap",
          controller="suricata.enable")
    p.add("suricata.rules_automation", "Boolean", "false", "Suricata rules automation", controller="suricata.enable")

    # YARA
    p.add("vantrel.yara.enable", "Boolean", "false", "YARA scanning of extracted files")
    p.add("vantrel.yara.max_file_size", "UnsignedInteger", "33554432", "Largest file scanned (bytes)",
          controller="vantrel.yara.enable")

    # packet capture
    z = "zorpapcap."
    p.add(z + "enable", "Boolean", "false", "Packet capture")
    p.add(z + "tryout_mode.enable", "Boolean", "false", "Packet capture tryout mode", controller=z + "enable")
    p.add(z + "retention_hours", "UnsignedInteger", "24", "Hours captures are kept", controller=z + "enable")
    p.add(z + "object_store.enable", "Boolean", "false", "Captures to an object store", controller=z + "enable")
    os_ = z + "object_store."
    p.add(os_ + "provider.name", "Set", "s3", "Object store provider", controller=os_ + "enable",
          enum=["s3", "gcs", "azure", "local"])
    p.add(os_ + "provider.endpoint", "URL", "", "Object store endpoint", controller=os_ + "enable")
    p.add(os_ + "provider.path", "Text", "", "Object store path", controller=os_ + "enable")
    p.add(os_ + "provider.gcs.bucket", "Text", "", "GCS bucket", controller=os_ + "enable")
    p.add(os_ + "provider.s3.bucket", "Text", "", "S3 bucket", controller=os_ + "enable")
    p.add(os_ + "provider.s3.region", "Text", "", "S3 region", controller=os_ + "enable")
    p.add(os_ + "provider.s3.access_key_id", "Text", "", "S3 access key id", controller=os_ + "enable")
    p.password(os_ + "provider.s3.secret_access_key", "S3 secret access key", os_ + "enable")
    p.add(os_ + "provider.s3.kms_encryption_key", "Text", "", "S3 KMS key", controller=os_ + "enable")
    p.add(os_ + "provider.azure.account_name", "Text", "", "Azure storage account", controller=os_ + "enable")
    p.password(os_ + "provider.azure.account_key", "Azure storage account key", os_ + "enable")
    p.add(os_ + "provider.azure.container", "Text", "", "Azure container", controller=os_ + "enable")

    # management link and updates
    p.add("tavrin.uid", "Text", "", "Sensor identity at the management server", device=True)
    p.password("tavrin.community_string", "Management server community string")
    p.add("tavrin.server_sslname", "Text", "", "Name in the management server certificate")
    p.add("tavrin.server_url", "URL", "", "Management server URL")
    p.add("tavrin.version", "Text", "", "Management server version")
    p.add("tavrin.enable", "Boolean", "false", "Managed by a management server")
    p.add("tavrin.updates.enable", "Boolean", "true", "Updates through the management server")
    p.add("tavrin.invocation_id", "Text", "", "Identity of the sensor's current run", device=True)
    p.add("updates.auto_update_self", "Boolean", "false", "Sensor updates itself")
    p.add("updates.all", "Boolean", "false", "Install every available update")
    p.add("updates.channel", "Set", "stable", "Update channel", enum=["stable", "preview"])
    p.add("remote.enable", "Boolean", "false", "Remote support access")
    p.add("k3s.sensor.enable", "Boolean", "false", "Container orchestration on the sensor", reboot=True)

    # accounts and security
    for user in ("admin", "netconfig", "monitor"):
        p.password("security.user.%s.password" % user, "Password of the %s account" % user, internal=True)
        p.add("security.user.%s.enable" % user, "Boolean", "true" if user == "admin" else "false",
              "Account %s enabled" % user)
    p.add("security.ssh.enable", "Boolean", "true", "SSH access")
    p.add("security.ssh.allowed_networks", "NetworkList", "", "Networks allowed to use SSH",
          controller="security.ssh.enable")
    p.add("security.webui.allowed_networks", "NetworkList", "", "Networks allowed to use the web interface")
    # the server settings the sensor shares
    settings = [
        ("security.fedramp_mode.enable", "Boolean", "false"), ("security.protocols.tlsv11.enable", "Boolean", "false"),
        ("security.brute_force.max_attempts", "UnsignedInteger", "6"), ("security.brute_force.enable", "Boolean", "false"),
        ("security.brute_force.lockout", "UnsignedInteger", "15"), ("security.auto_logout.enable", "Boolean", "true"),
        ("security.auto_logout.timeout", "UnsignedInteger", "60"), ("mode.common_criteria.enable", "Boolean", "false"),
        ("mode.password.strict", "Boolean", "false"), ("strict_pw.min_length.enable", "Boolean", "true"),
        ("strict_pw.min_length", "UnsignedInteger", "8"), ("strict_pw.min_char_diff.enable", "Boolean", "false"),
        ("strict_pw.min_char_diff", "UnsignedInteger", "8"), ("expire_pw.enable", "Boolean", "false"),
        ("expire_pw.days", "UnsignedInteger", "60"), ("expire_pw.days_notice", "UnsignedInteger", "7"),
        ("expire_pw.min_days", "UnsignedInteger", "0"), ("default_authenticator", "Text", "local"),
        ("tacacs_plus.enable", "Boolean", "false"), ("tacacs_plus.socket_address", "Text", ""),
        ("ldap.enable", "Boolean", "false"), ("radius.enable", "Boolean", "false"),
        ("multiple_org.enable", "Boolean", "false"), ("saml.idp1.sso_url", "URL", ""),
        ("saml.idp1.name", "Text", ""), ("saml.idp1.name_id_format", "Text", ""),
    ]
    for key, core, d in settings:
        p.add(key, core, d, None)
    p.add("authentication.ldap.enable", "Boolean", "false", "LDAP login on the sensor")
    al = "authentication.ldap."
    p.add(al + "server", "URL", "", "LDAP server", controller=al + "enable")
    p.add(al + "bind_dn", "Text", "", "LDAP bind DN", controller=al + "enable")
    p.password(al + "bind_password", "LDAP bind password", al + "enable")
    p.add(al + "user_base_dn", "Text", "", "LDAP user base DN", controller=al + "enable")
    p.add(al + "group_base_dn", "Text", "", "LDAP group base DN", controller=al + "enable")
    p.add("authentication.radius.enable", "Boolean", "false", "RADIUS login on the sensor")
    p.add("authentication.radius.servers", "DNSWithMandatoryPortList", "", "RADIUS servers",
          controller="authentication.radius.enable")
    p.password("authentication.radius.secret", "RADIUS shared secret", "authentication.radius.enable")

    # system
    p.add("system.name", "Text", "", "Sensor name", mandatory=True)
    p.add("system.timezone", "TimeZone", "UTC", "Time zone")
    p.add("system.location", "Text", "", "Location")
    p.add("system.contact", "Text", "", "Contact")
    p.add("system.banner.enable", "Boolean", "false", "Login banner")
    p.add("system.banner.text", "Text", "", "Login banner text", controller="system.banner.enable")
    p.add("system.cpu.isolation", "Text", "", "CPU cores kept for capture", reboot=True)
    p.add("system.hugepages", "UnsignedInteger", "0", "Huge pages reserved", reboot=True)
    p.add("system.snmp.enable", "Boolean", "false", "SNMP agent")
    p.add("system.snmp.community", "Text", "", "SNMP community", controller="system.snmp.enable")
    p.add("system.syslog.remote", "DNSWithPort", "", "Remote syslog of system messages")

    # metrics, BMC and storage
    p.add("metrics.cloudwatch.enable", "Boolean", "false", "CloudWatch metrics")
    cw = "metrics.cloudwatch."
    p.add(cw + "region", "Text", "us-east-1", "CloudWatch region", controller=cw + "enable")
    p.add(cw + "aws_access_key_id", "Text", "", "CloudWatch access key id", controller=cw + "enable")
    p.password(cw + "aws_secret_access_key", "CloudWatch secret access key", cw + "enable")
    p.add("metrics.prometheus.enable", "Boolean", "false", "Prometheus metrics endpoint")
    p.add("metrics.prometheus.port", "Port", "9100", "Prometheus metrics port", controller="metrics.prometheus.enable")
    p.add("bmc.ipmi.enable", "Boolean", "false", "IPMI access to the baseboard controller", device=True)
    p.add("bmc.ipmi.address", "Address", "", "Baseboard controller address", controller="bmc.ipmi.enable",
          device=True)
    p.add("bmc.ipmi.username", "Text", "", "Baseboard controller user name", controller="bmc.ipmi.enable")
    p.password("bmc.ipmi.password", "Baseboard controller password", "bmc.ipmi.enable")
    p.add("storage.array.me4.enable", "Boolean", "false", "Attached storage array", device=True)
    me4 = "storage.array.me4.management."
    p.add(me4 + "address", "Address", "", "Storage array management address", controller="storage.array.me4.enable",
          device=True)
    p.add(me4 + "username", "Text", "", "Storage array user name", controller="storage.array.me4.enable")
    p.password(me4 + "password", "Storage array password", "storage.array.me4.enable")

    # packages: switch, options and features
    for name, summary in PACKAGES:
        p.add(pkg_key(name), "Boolean", "true" if name in ("bzar", "community-id", "known-hosts") else "false",
              summary, controller="bro.enable" if name == "zorpapcap" else "")
    for name, opts in options_per_package.items():
        for opt, core, d, summary in opts:
            extra = {"enum": ["low", "medium", "high"]} if core == "Set" and opt == "default_level" else {}
            if core == "Set" and not extra:
                extra = {"enum": ["country", "city", "asn", "all"]}
            p.add("bro.pkgs.vantrel.%s.config.%s" % (pkg_part(name), opt), core, d, summary,
                  controller=pkg_key(name), **extra)
    for name, feats in PACKAGE_FEATURES.items():
        for feat, summary, opts in feats:
            fk = "bro.pkgs.vantrel.%s.features.%s.enable" % (pkg_part(name), feat)
            p.add(fk, "Boolean", "false", summary, controller=pkg_key(name))
            for opt, core, d, osum in opts:
                p.add("bro.pkgs.vantrel.%s.features.%s.%s" % (pkg_part(name), feat, opt), core, d, osum,
                      controller=fk)


def build_current():
    # Pad the options of the packages with options until the document holds
    # 957 parameters; the padding options are per-package tuning knobs.
    options = {k: list(v) for k, v in PACKAGE_OPTIONS.items()}
    probe = Params()
    current_params(probe, options)
    missing = 957 - len(probe.props)
    assert missing >= 0, len(probe.props)
    knobs = [("log_level", "Set"), ("batch_size", "UnsignedInteger"), ("networks", "NetworkList"),
             ("report_interval", "UnsignedInteger"), ("notice.enable", "Boolean"), ("exclude_hosts", "AddressList"),
             ("history_size", "UnsignedInteger"), ("alert_threshold", "UnsignedInteger"),
             ("ignore_ports", "PortWithProtocolList"), ("memory_limit", "UnsignedInteger"),
             ("verbose.enable", "Boolean"), ("whitelist_domains", "DNSList"), ("window_seconds", "UnsignedInteger"),
             ("max_records", "UnsignedInteger"), ("tag", "Text"), ("timeout_seconds", "UnsignedInteger"),
             ("sample_rate", "UnsignedInteger"), ("debug.enable", "Boolean"), ("cache_size", "UnsignedInteger"),
             ("labels", "Text"), ("summary.enable", "Boolean"), ("top_n", "UnsignedInteger"),
             ("score_threshold", "UnsignedInteger"), ("trusted_networks", "NetworkList"), ("ttl_seconds",
                                                                                           "UnsignedInteger")]
    defaults = {"Boolean": "false", "UnsignedInteger": "100", "Set": "info"}
    names = sorted(options)
    i = 0
    while missing > 0:
        pkg = names[i % len(names)]
        knob, core = knobs[(i // len(names)) % len(knobs)]
        if all(o[0] != knob for o in options[pkg]):
            summary = knob.replace(".enable", "").replace("_", " ").capitalize()
            options[pkg].append((knob, core, defaults.get(core, ""), summary))
            missing -= 1
        i += 1
    p = Params()
    current_params(p, options)
    # log-level knobs are sets of their own
    for key, rec in p.props.items():
        if key.endswith(".config.log_level"):
            rec["enum"] = ["debug", "info", "warning", "error"]
            rec["vx:choices"] = ["Debug", "Info", "Warning", "Error"]
    assert len(p.props) == 957, len(p.props)
    return p.props, options


def build_v17(current):
    """The V17 release: the older keys of the renames, the deprecated
    Suricata mode switch, and a core of unchanged parameters."""
    p = Params()
    for old, new in NAME_CHANGES:
        if old in p.props:
            continue
        src = current.get(new)
        if src is None:
            continue
        rec = json.loads(json.dumps(src))
        rec["vx:name"] = old
        p.props[old] = rec
    # controllers inside the renamed families point at the old keys
    for key, rec in p.props.items():
        if key.startswith("network.management.ipv4.static."):
            rec["vx:controller"] = "!network.management.ipv4.dhcp.enable"
        elif key.startswith("network.management.ipv6.static."):
            rec["vx:controller"] = "!network.management.ipv6.auto_dhcp.enable"
        elif key.startswith("network.management."):
            rec["vx:controller"] = ""
        elif key.startswith("bro.pkgs.vantrel.bro_smb_analysis."):
            rec["vx:controller"] = "bro.pkgs.vantrel.bro_smb_analysis.loaded"
        elif key.startswith("bro.pkgs.vantrel.ja4."):
            rec["vx:controller"] = "bro.pkgs.vantrel.ja4.loaded"
        elif key.startswith("bro.pkgs.vantrel.bro_dns_tunnels."):
            rec["vx:controller"] = "bro.pkgs.vantrel.bro_dns_tunnels.loaded"
        elif key == "bro.export.kafka.defender.tenant_id":
            rec["vx:controller"] = "bro.export.kafka.defender.enable"
        elif key.startswith("zorpapcap.tryout"):
            rec["vx:controller"] = "zorpapcap.enable"
    for old in ("bro_smb_analysis", "ja4", "bro_dns_tunnels"):
        p.add("bro.pkgs.vantrel.%s.loaded" % old, "Boolean", "false", "Package %s" % old)
    p.add("suricata.config.mode", "Set", "basic", "Suricata configuration mode", controller="suricata.enable",
          enum=["basic", "advanced"])
    # the Splunk servers list of V17 is still controlled by the forwarder switch
    keep = [
        "bro.export.splunk.enable", "bro.export.splunk.servers", "bro.export.splunk.servers_enable",
        "suricata.enable", "bro.export.kafka.enable", "bro.export.kafka.brokers", "bro.export.kafka.topic_template",
        "bro.export.kafka.sasl.enable", "bro.export.kafka.sasl_username", "bro.export.kafka.sasl_password",
        "bro.export.elasticsearch.enable", "bro.export.elasticsearch.servers", "bro.export.elasticsearch.password",
        "bro.export.s3.enable", "bro.export.s3.bucket", "bro.export.s3.secret_access_key",
        "bro.export.sftp.enable", "bro.export.sftp.server", "bro.export.sftp.key_fingerprint",
        "bro.export.sftp.private_key", "bro.export.sftp.public_key", "bro.export.kinesis.enable",
        "bro.export.kinesis.secret_access_key", "zorpapcap.enable", "tavrin.uid", "tavrin.community_string",
        "tavrin.server_sslname", "tavrin.version", "updates.auto_update_self", "bro.site.local_nets",
        "network.hostname", "network.domain", "network.dns.servers", "network.ntp.servers",
        "network.management.proxy.enable", "network.management.proxy.host", "network.management.proxy.password",
        "security.user.admin.password", "security.user.netconfig.password", "security.user.monitor.password",
        "bmc.ipmi.password", "authentication.ldap.enable", "authentication.ldap.bind_password",
        "metrics.cloudwatch.enable", "metrics.cloudwatch.aws_secret_access_key",
        "storage.array.me4.enable", "storage.array.me4.management.password", "system.name", "system.timezone",
        "network.monitor.speed", "bro.pkgs.vantrel.zorpapcap.loaded", "bro.pkgs.vantrel.bzar.loaded",
    ]
    keep += [k for k in current if k.startswith("suricata.address_groups.") or k.startswith("suricata.port_groups.")]
    keep += ["network.eth%d.enable" % i for i in range(8)]
    keep += ["network.monitor.eth%d.speed" % i for i in range(8)]
    for k in keep:
        if k not in p.props:
            p.props[k] = json.loads(json.dumps(current[k]))
    p.props["bro.export.splunk.servers"]["vx:controller"] = "bro.export.splunk.enable"
    # the controllers of what is kept come along
    changed = True
    while changed:
        changed = False
        for key in list(p.props):
            c = p.props[key]["vx:controller"].lstrip("!")
            if c and c not in p.props:
                p.props[c] = json.loads(json.dumps(current[c]))
                changed = True
    assert len(p.props) <= 171, len(p.props)
    extra = sorted(k for k in current if k.startswith("bro.pkgs.vantrel.") and k.endswith(".loaded")
                   and k not in p.props and current[k] and not any(k == pkg_key(a) for a in ADVANCED_SURICATA))
    for k in extra:
        if len(p.props) >= 171:
            break
        p.props[k] = json.loads(json.dumps(current[k]))
    assert len(p.props) == 171, len(p.props)
    # every controller names a parameter of the same document
    for key, rec in p.props.items():
        c = rec["vx:controller"].lstrip("!")
        assert c == "" or c in p.props, (key, c)
    return p.props


def document(description, props):
    return {"$id": SCHEMA_ID, "$schema": SCHEMA, "description": description, "type": "object",
            "properties": dict(sorted(props.items()))}


def default_config(props):
    out = {}
    for key, rec in sorted(props.items()):
        d = rec.get("vx:default", "")
        core = rec["vx:type"]
        if core == "Boolean":
            out[key] = d == "true"
        elif core == "UnsignedInteger":
            out[key] = int(d or "0")
        else:
            out[key] = d
    return out


# ---------------------------------------------------------------------------
# packages and input files

def packages(options):
    out = []
    for name, summary in PACKAGES:
        part = pkg_part(name)
        digest = hashlib.sha1(("vantrel:" + name).encode()).hexdigest()
        meta = {"key": pkg_key(name), "name": name, "summary": summary,
                "description": summary + ". Maintained by Vantrel.", "sensor_core": False,
                "labels": {"collections": ["vantrel-standard"]}}
        if name in options:
            meta["configuration"] = []
            for opt, core, d, osum in options[name]:
                entry = {"key": "bro.pkgs.vantrel.%s.config.%s" % (part, opt), "name": opt, "summary": osum,
                         "type": core, "zeek_option": "Vantrel::%s::%s" % (part, opt.replace(".", "_"))}
                if d != "":
                    entry["default"] = d
                meta["configuration"].append(entry)
        if name in PACKAGE_FEATURES:
            meta["features"] = []
            for feat, fsum, opts in PACKAGE_FEATURES[name]:
                f = {"key": "bro.pkgs.vantrel.%s.features.%s.enable" % (part, feat), "name": feat,
                     "summary": fsum, "type": "Boolean", "default": False}
                if opts:
                    f["configuration"] = [
                        {"key": "bro.pkgs.vantrel.%s.features.%s.%s" % (part, feat, o), "name": o, "summary": s,
                         "type": c, "default": d, "zeek_option": "Vantrel::%s::%s_%s" % (part, feat, o)}
                        for o, c, d, s in opts]
                meta["features"].append(f)
        out.append({
            "name": "vantrel:" + name, "package_name": name, "loaded": False, "revision": digest, "signed": True,
            "url": "/api/bro/packages/vantrel:" + name, "version": "1.%d.0" % (len(name) % 7),
            "short_description": summary, "full_description": summary + ". Maintained by Vantrel.",
            "metadata": meta,
        })
    return out


INPUT_FILES = [
    ("known-hosts-allow.tsv", "known-hosts", "Hosts that are expected", "Hosts never reported as new."),
    ("known-services-allow.tsv", "known-services", "Services that are expected", "Services never reported as new."),
    ("dga-allow-domains.tsv", "dga-detection", "Domains never scored", "Domains the DGA scorer passes over."),
    ("beacon-allow-pairs.tsv", "beacon-detection", "Pairs never scored", "Host pairs the beacon scorer passes over."),
    ("port-scan-allow.tsv", "port-scan", "Known scanners", "Scanners that are never reported."),
    ("tor-exit-nodes.tsv", "tor-detection", "Tor exit nodes", "Addresses of Tor exit nodes."),
    ("app-signatures.tsv", "application-identification", "Application signatures", "Extra application signatures."),
    ("notice-severities.tsv", "notice-severity", "Notice severities", "Severity of each notice type."),
    ("log-filter-networks.tsv", "log-filter", "Filtered networks", "Networks whose records are dropped."),
    ("mac-vendors.tsv", "mac-vendors", "MAC vendors", "Vendor of each MAC address prefix."),
    ("asset-tags.tsv", "asset-inventory", "Asset tags", "Tags given to known assets."),
]


def input_files():
    return [{"name": n, "package": "vantrel:" + p, "summary": s, "description": d, "uploaded": False}
            for n, p, s, d in INPUT_FILES]


# ---------------------------------------------------------------------------
# endpoints

ENDPOINTS_TEXT = """
/api/anomaly_detection/model-status GET; /api/authentication/banner/pre-login DELETE, GET, PUT;
/api/authentication/saml/metadata DELETE, GET, PUT; /api/authinfo GET; /api/bmc/firmware/apply PUT (confirmation);
/api/bmc/firmware/get GET; /api/bro/collections GET; /api/bro/input GET; /api/bro/input/__name__ DELETE, GET, POST, PUT;
/api/bro/intel DELETE, GET, PUT; /api/bro/logs GET; /api/bro/notice-severities GET; /api/bro/packages GET, PUT;
/api/bro/packages/__name__ GET; /api/bro/packages/bundle DELETE, GET, PUT; /api/configuration GET, PUT;
/api/configuration/exceptions GET, PUT; /api/configuration/metadata GET; /api/exporter/__guid__ GET;
/api/exporter/__guid__/file PUT; /api/exporter/types/__name__/icon GET, PUT; /api/metrics/current GET;
/api/metrics/historic GET; /api/pcap-replay/files GET; /api/pcap-replay/files/__name__ DELETE, PUT;
/api/pcap-replay/mode GET, PUT; /api/pcap-replay/replay PUT; /api/pending/__name__ GET (hidden);
/api/provision/bundle GET, PUT; /api/resource DELETE, GET, PUT; /api/resource_services GET;
/api/routing/proposed DELETE, GET, PUT; /api/routing/proposed/accept POST; /api/routing/proposed/apply POST;
/api/routing/proposed/reject POST; /api/routing/routes DELETE, GET; /api/zorpapcap/gcskey DELETE, GET, PUT;
/api/zorpapcap/ossync GET; /api/zorpapcap/ossynccheck GET; /api/zorpapcap/rule DELETE, GET, PUT;
/api/zorpapcap/schema GET; /api/zorpapcap/sensoriqn GET; /api/zorpapcap/storageconfigure POST;
/api/zorpapcap/storagehealthcheck GET; /api/zorpapcap/storagekey GET; /api/zorpapcap/storagelist GET;
/api/zorpapcap/storageopstatus GET; /api/zorpapcap/storagereset POST (confirmation);
/api/zorpapcap/storageshutdown POST (confirmation); /api/splunk/apps GET; /api/splunk/apps/__name__ DELETE, GET, PUT;
/api/splunk/props GET; /api/ssh/keys/exporter DELETE (confirmation), GET; /api/ssh/keys/host PUT (confirmation);
/api/ssl/ca-bundles GET; /api/ssl/ca-bundles/__name__ DELETE, GET, PUT; /api/ssl/certificates/json DELETE, GET, PUT;
/api/ssl/certificates/kafka DELETE, GET, PUT; /api/ssl/certificates/syslog DELETE, GET, PUT;
/api/ssl/certificates/webserver DELETE, GET, PUT; /api/ssl/webserver-cert/all DELETE, GET;
/api/ssl/webserver-cert/certificate DELETE, GET, PUT; /api/ssl/webserver-cert/csr DELETE, GET, PUT (confirmation);
/api/ssl/webserver-cert/root-ca DELETE, GET, PUT; /api/suricata/ruleset DELETE, GET, PUT; /api/suricata/status GET;
/api/system/actions/debug-dump POST; /api/system/actions/factory-reset POST (confirmation);
/api/system/actions/flush-data POST (confirmation); /api/system/actions/reboot POST (confirmation);
/api/system/actions/revert-update POST (confirmation); /api/system/actions/shutdown POST (confirmation);
/api/system/actions/verify POST; /api/system/capabilities/features GET; /api/system/certificate PUT;
/api/system/container_orchestration/deploy POST (confirmation); /api/system/container_orchestration/purge POST (confirmation);
/api/system/oss-licenses GET; /api/system/status/clock GET, PUT; /api/system/status/connectivity GET;
/api/system/status/display GET; /api/system/status/events GET; /api/system/status/information GET;
/api/system/status/log GET; /api/system/status/services GET; /api/system/status/timezones GET;
/api/telemetry/configuration GET; /api/updates GET; /api/updates/actions/apply POST; /api/updates/actions/mount POST;
/api/updates/actions/unmount POST; /api/updates/updating GET; /api/upload/kafka/schema DELETE, GET, PUT;
/api/upload/suricata/__name__ DELETE, GET, PUT; /api/version GET; /api/yara/ruleset GET, POST
"""

OBJECT_RAW = {("/api/exporter/types/__name__/icon", "GET"), ("/api/provision/bundle", "GET"),
              ("/api/telemetry/configuration", "GET")}
COLLECTIONS = {"/api/bro/collections", "/api/bro/input", "/api/bro/logs", "/api/bro/packages", "/api/pcap-replay/files",
               "/api/routing/routes", "/api/splunk/apps", "/api/ssl/ca-bundles", "/api/system/status/events",
               "/api/system/status/timezones", "/api/updates", "/api/system/oss-licenses",
               "/api/system/status/services", "/api/resource_services"}
VERBS = {"GET": "show", "PUT": "set", "POST": "run", "DELETE": "delete"}


def parse_endpoints():
    out = []
    for entry in " ".join(ENDPOINTS_TEXT.split()).split(";"):
        entry = entry.strip()
        if not entry:
            continue
        path, rest = entry.split(" ", 1)
        methods = []
        for m in rest.split(","):
            m = m.strip()
            flag = ""
            if "(" in m:
                m, flag = m.split(" ", 1)
                flag = flag.strip("()")
            methods.append((m, flag))
        out.append((path, methods))
    assert len(out) == 96, len(out)
    return out


def field(name, typ, desc, level="", required=False, display=True, **extra):
    f = {"description": desc, "device-specific": False, "display": display, "name": name, "required": required,
         "type": typ}
    if level:
        f["needed-access-level"] = level
    f.update(extra)
    return f


METRIC_LOGS = ["conn", "dns", "http", "ssl", "x509", "files", "notice", "weird", "smtp", "ssh", "ftp", "dhcp", "ntp",
               "snmp", "sip", "rdp", "smb_files", "smb_mapping", "dce_rpc", "kerberos", "ntlm", "radius", "tunnel",
               "software", "known_hosts", "known_services", "known_certs", "intel", "pe", "modbus", "dnp3", "quic",
               "ja4", "capture_loss", "stats", "suricata_alert", "zorpapcap"]


def metric_fields():
    names = ["utilization.sensor", "bro.cpu", "memory.usage", "disk.usage.data", "disk.usage.os",
             "iface.monitor.total.kpps", "iface.monitor.total.drops.kpps", "iface.monitor.total.mbps"]
    names += ["system.cpu.%d.temperature" % i for i in range(1, 5)]
    names += ["system.power_supply.%d.status" % i for i in range(1, 3)]
    for log in METRIC_LOGS:
        for m in ("_export.lag", ".rate", ".bytes", ".errors"):
            names.append("bro.logs.%s%s" % (log, m))
    for i in range(8):
        for m in ("kpps", "drops.kpps", "mbps", "errors", "drops.percent", "rx.bytes", "rx.packets", "tx.bytes",
                  "tx.packets", "link.up"):
            names.append("iface.eth%d.%s" % (i, m))
    for i in range(64):
        for m in ("usage", "user", "system", "iowait", "irq", "steal"):
            names.append("cpu.%d.%s" % (i, m))
    for i in range(32):
        for m in ("cpu", "memory", "packets", "drops", "events", "lag", "restarts", "connections", "timers",
                  "files"):
            names.append("bro.worker.%d.%s" % (i, m))
    for part in ("data", "os", "logs", "pcap", "tmp", "var"):
        for m in ("used", "free", "total", "inodes.used", "inodes.free", "read.bytes", "write.bytes", "read.ops",
                  "write.ops", "busy.percent"):
            names.append("disk.%s.%s" % (part, m))
    i = 0
    while len(names) < 1605:
        names.append("suricata.counter.%03d" % i)
        i += 1
    assert len(names) == 1605 and len(set(names)) == 1605
    return [field(n, "float", "Current value of %s" % n) for n in names]


def config_fields(current, for_request=False):
    out = []
    for key, rec in sorted(current.items()):
        core = rec["vx:type"]
        typ = {"Boolean": "bool", "UnsignedInteger": "integer"}.get(core, "string")
        secret = core == "Password"
        level = "rw" if secret else ("system-only" if rec.get("vx:systemSetting") else "read")
        f = field(key, typ, rec["vx:summary"], level=level, display=not secret)
        if rec.get("vx:deviceSpecific"):
            f["device-specific"] = True
        if "vx:default" in rec and not for_request:
            f["default"] = rec["vx:default"]
        out.append(f)
    return out


def endpoint_commands(current):
    commands = {}
    for path, methods in parse_endpoints():
        url = "http://127.0.0.1" + path
        comps = [c for c in path.split("/")[2:]]
        lst = []
        for method, flag in methods:
            schema = "object"
            if (path, method) in OBJECT_RAW:
                schema = "object-raw"
            elif method == "GET" and path in COLLECTIONS:
                schema = "collection"
            what = " ".join(c.replace("__name__", "item").replace("__guid__", "exporter").replace("_", " ")
                            for c in comps)
            summary = {"GET": "Shows", "PUT": "Changes", "POST": "Runs", "DELETE": "Removes"}[method] + " " + what
            cmd = {
                "command": VERBS[method], "component": comps, "description": summary + " on the sensor.",
                "meta-version": 1, "method": method, "requires-confirmation": flag == "confirmation",
                "resource": url, "parameters": [], "request-fields": [], "response-fields": [],
                "responses": [{"description": "Success", "status": 200}], "schema": schema, "summary": summary,
                "variables": [], "usage-message": "%s %s" % (VERBS[method], " ".join(comps)),
            }
            if flag == "hidden":
                cmd["is-hidden-api"] = True
            if "__name__" in path:
                cmd["variables"].append(field("name", "string", "Name of the item", required=True, metavar="NAME"))
            if "__guid__" in path:
                cmd["variables"].append(field("guid", "string", "Identity of the exporter instance", required=True,
                                              metavar="GUID"))
            if method in ("PUT", "POST") and schema != "object-raw":
                cmd["responses"].append({"description": "Invalid request", "status": 400})
            if method == "DELETE":
                cmd["responses"].append({"description": "Not found", "status": 404})
            if schema == "collection":
                cmd["response-fields"] = [field("name", "string", "Name of the entry"),
                                          field("url", "link", "Link to the entry")]
            elif method == "GET" and schema == "object":
                cmd["response-fields"] = [field("status", "string", "Status")]
            # the commands whose replies the server itself reads or rewrites
            if path == "/api/configuration":
                cmd["response-fields"] = config_fields(current) if method == "GET" else [
                    field("message", "string", "Outcome"), field("status", "link", "Link to the apply status")]
                if method == "PUT":
                    cmd["request-fields"] = config_fields(current, for_request=True)
                    cmd["responses"] = [{"description": "Accepted", "status": 202,
                                         "server-usage-notice": "The management server overwrites changes made "
                                                                "here at its next synchronisation"},
                                        {"description": "Invalid configuration", "status": 400}]
            elif path == "/api/configuration/exceptions":
                cmd["response-fields"] = config_fields(current)
            elif path == "/api/metrics/current":
                cmd["response-fields"] = metric_fields()
            elif path == "/api/system/status/information":
                cmd["response-fields"] = [field(n, "string", d) for n, d in [
                    ("os.name", "Operating system name"), ("os.version", "Operating system version"),
                    ("platform.type", "Platform type"), ("system.name", "Sensor name"),
                    ("network.address.mac", "Management MAC address"),
                    ("network.address.v4", "Management IPv4 address"),
                    ("network.address.v6", "Management IPv6 address"), ("serial", "Serial number")]]
                cmd["response-fields"].append(field("bmc.ipmi.password", "string", "Baseboard controller password",
                                                    level="rw", display=False))
            elif path == "/api/version":
                cmd["response-fields"] = [field("version", "string", "Software version"),
                                          field("api-version", "integer", "API version")]
            elif path == "/api/updates/updating":
                cmd["response-fields"] = [field("updating", "bool", "An update runs"),
                                          field("done_downloading", "bool", "The download finished"),
                                          field("is_error", "bool", "The update failed"),
                                          field("version", "integer", "Update version")]
            elif path == "/api/updates" and method == "GET":
                cmd["response-fields"] = [field(n, t, d) for n, t, d in [
                    ("auto-update", "bool", "Installed automatically"), ("category", "string", "Category"),
                    ("description", "string", "Description"), ("id", "string", "Update id"),
                    ("pending", "bool", "Waiting to be installed"), ("version", "string", "Version")]]
            elif path == "/api/bro/packages/bundle" and method == "GET":
                cmd["response-fields"] = [field("message", "string", "Outcome"),
                                          field("bundle", "file", "The bundle", level="rw")]
            elif path in ("/api/ssh/keys/exporter",) and method == "GET":
                cmd["response-fields"] = [field("public_key", "string", "Public key"),
                                          field("private_key", "string", "Private key", level="system-only",
                                                display=False)]
            elif path.startswith("/api/system/actions/") or path.startswith("/api/updates/actions/"):
                cmd["response-fields"] = [field("message", "string", "Outcome"),
                                          field("status", "link", "Link to the job status")]
                cmd["responses"].append({"description": "Started", "status": 202})
            if cmd["requires-confirmation"]:
                cmd["responses"].append({"description": "Confirmation needed", "status": 409,
                                         "usage-notice": "Repeat the call through the confirmation link"})
            lst.append(cmd)
        commands[url] = lst
    return commands


# ---------------------------------------------------------------------------
# log names, Suricata policy defaults and the capture-rule schema

# The logs a sensor writes: Zeek's own logs, then one log per package (its
# name with "-" as "_"), then the extra logs of some packages.
ZEEK_LOGS = [
    "analyzer", "broker", "capture_loss", "cluster", "config", "conn", "dce_rpc", "dhcp", "dnp3", "dns", "dpd",
    "files", "ftp", "http", "intel", "irc", "kerberos", "known_certs", "known_hosts", "known_modbus",
    "known_services", "loaded_scripts", "modbus", "modbus_register_change", "mqtt_connect", "mqtt_publish",
    "mqtt_subscribe", "mysql", "netcontrol", "netcontrol_drop", "netcontrol_shunt", "notice", "notice_alarm",
    "ntlm", "ntp", "ocsp", "openflow", "packet_filter", "pe", "print", "quic", "radius", "rdp", "reporter",
    "signatures", "sip", "smb_cmd", "smb_files", "smb_mapping", "smtp", "snmp", "socks", "software", "ssh", "ssl",
    "stats", "syslog", "telemetry", "traceroute", "tunnel", "unified2", "unknown_protocols", "weird", "weird_stats",
    "websocket", "x509", "suricata_alert", "suricata_stats", "suricata_flow", "yara_match", "bacnet",
    "bacnet_discovery", "cip", "cip_identity", "cip_io", "enip", "s7comm", "cotp", "profinet", "profinet_dce_rpc", "ldap",
    "postgresql", "redis", "opcua_binary", "genisys",
]
PACKAGE_EXTRA_LOGS = [
    "zorpapcap_rules", "zorpapcap_sync", "bzar_alerts", "ja4ssh", "ja4h", "ja4x", "dns_tunnel_scores",
    "ssl_inventory_servers", "ics_modbus_detailed", "ics_dnp3_objects", "ics_enip_cip", "ics_bacnet_devices",
    "ics_s7comm_plus", "kerberos_tickets", "ldap_search", "ldap_bind", "file_extraction_summary",
    "beacon_scores", "port_scan_summary", "cert_validation_failures", "tor_relays", "asset_inventory_hosts",
    "asset_inventory_services", "software_changes", "user_agent_anomalies", "intel_expired", "log_sampling_stats",
    "smtp_links", "ftp_transfers", "sip_calls", "rtp_streams", "mqtt_topics", "postgres_queries", "tds_queries",
    "vnc_sessions", "http_post_values", "http_header_values", "webshell_hits", "sqli_attempts", "bruteforce_ssh",
    "bruteforce_ftp", "cleartext_credentials", "weak_cipher_sessions", "arp_changes", "rogue_dhcp_servers",
    "vlan_seen", "flow_counters", "pcap_index_segments",
]
DEPRECATED_LOG_NAMES = ["zorpapcap-stats"]


def log_names():
    names = list(ZEEK_LOGS) + [pkg_part(n) for n, _ in PACKAGES if pkg_part(n) not in ZEEK_LOGS]
    names += PACKAGE_EXTRA_LOGS
    assert len(names) == len(set(names)), [n for n in names if names.count(n) > 1]
    assert len(names) == 219, len(names)
    assert not set(DEPRECATED_LOG_NAMES) & set(names)
    return names


# Host parts of the two default rule feeds; the server replaces them with its
# own settings when they are configured.
VANTREL_FEED_URL = "https://rules.vantrel.local/vantrel.rules"
ET_OPEN_URL = "https://rules.emergingthreats.net/open/suricata-5.0/emerging.rules.tar.gz"


def suricata_policy_defaults():
    mod = lambda name: {"name": name, "url": None, "fileId": 0, "status": "empty", "created": None,
                        "modified_by": None, "enabled": False}
    return {
        "homeNet": "",
        "useModifierFiles": False,
        "rulesAutomation": False,
        "modifier_files": [mod("disable.conf"), mod("enable.conf"), mod("modify.conf")],
        "sources": [
            {"name": "Vantrel Feed", "url": VANTREL_FEED_URL, "headers": {}, "entityType": "url"},
            {"name": "ET Open", "url": ET_OPEN_URL, "headers": {}, "entityType": "url"},
        ],
    }


def zpcap_rule_schema():
    port = {"type": "integer", "minimum": 0, "maximum": 65535}
    return {
        "$schema": SCHEMA,
        "$id": "https://sensor.vantrel.local/schemas/zorpapcap-rules.json",
        "title": "Packet-capture rules",
        "description": "The rules that choose which traffic the sensor records into the object store",
        "type": "object",
        "required": ["rules"],
        "additionalProperties": False,
        "properties": {
            "version": {"type": "integer", "minimum": 1},
            "rules": {
                "type": "array",
                "items": {"$ref": "#/definitions/rule"},
            },
        },
        "definitions": {
            "rule": {
                "type": "object",
                "required": ["name", "enabled"],
                "additionalProperties": False,
                "properties": {
                    "name": {"type": "string", "minLength": 1, "maxLength": 128},
                    "description": {"type": "string"},
                    "enabled": {"type": "boolean"},
                    "retention_hours": {"type": "integer", "minimum": 1, "maximum": 8760},
                    "max_bytes_per_flow": {"type": "integer", "minimum": 0},
                    "match": {"$ref": "#/definitions/match"},
                },
            },
            "match": {
                "type": "object",
                "additionalProperties": False,
                "minProperties": 1,
                "properties": {
                    "src_net": {"type": "string"},
                    "dst_net": {"type": "string"},
                    "src_port": port,
                    "dst_port": port,
                    "proto": {"type": "string", "enum": ["tcp", "udp", "icmp", "any"]},
                    "vlan": {"type": "integer", "minimum": 1, "maximum": 4094},
                    "notice": {"type": "string"},
                    "suricata_sid": {"type": "integer", "minimum": 1},
                    "intel_indicator": {"type": "string"},
                },
            },
        },
    }


# ---------------------------------------------------------------------------

def write(path, value):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(value, f, indent=2, ensure_ascii=False)
        f.write("\n")


def main():
    current, options = build_current()
    for key, rec in current.items():
        c = rec["vx:controller"].lstrip("!")
        assert c == "" or c in current, (key, c)
    v17 = build_v17(current)
    pkgs = packages(options)
    for pkg in pkgs:
        m = pkg["metadata"]
        assert m["key"] in current
        for c in m.get("configuration", []):
            assert c["key"] in current, c["key"]
        for f in m.get("features", []):
            assert f["key"] in current
            for c in f.get("configuration", []):
                assert c["key"] in current
    assert sum(1 for p in pkgs if "configuration" in p["metadata"]) == 33
    assert sum(1 for p in pkgs if "features" in p["metadata"]) == 9
    for old, new in NAME_CHANGES:
        assert new in current and old not in current, (old, new)
        assert old in v17, old
    pkg_names = {p["name"] for p in pkgs}
    for old, new in PKG_NAME_CHANGES:
        assert new in pkg_names and old not in pkg_names
    commands = endpoint_commands(current)
    assert sum(len(v) for v in commands.values()) == 151

    write(os.path.join(SENSORAPI, "configuration-metadata-tavrin.json"), document("Appliance Configuration", current))
    write(os.path.join(SENSORAPI, "configuration-metadata-v17.json"), document("Default V17 Sensor Metadata", v17))
    write(os.path.join(SENSORAPI, "defaultsensorconfig.json"), default_config(current))
    write(os.path.join(SENSORAPI, "defaultvirtualconfig.json"), {k: "" for k in sorted([
        "gcs-key-file-id", "intel-file-id", "kafka-file-id", "zorpapcap-file-id", "suricata-classification-file-id",
        "suricata-file-id", "suricata-reference-file-id", "suricata-threshold-file-id", "suricata-yaml-file-id",
        "yara-file-id"])})
    write(os.path.join(SENSORAPI, "devicespecificoverrides.json"), {
        "authentication.*": False, "bro.export.sftp.key_fingerprint": True, "bro.export.sftp.private_key": True,
        "bro.export.sftp.public_key": True, "bro.exporters.dynamic.enable": True,
        "bro.pkgs.vantrel.zorpapcap.config.host_name": True, "tavrin.uid": True,
        "network.management.proxy.password": False, "network.monitor.*.speed": True, "system.*": True})
    write(os.path.join(SENSORAPI, "allowed_endpoints.json"), commands)
    write(os.path.join(SENSORAPI, "packages-metadata.json"), pkgs)
    write(os.path.join(SENSORAPI, "bro-input-files-metadata.json"), input_files())
    write(os.path.join(SENSORAPI, "default-log-names.json"), log_names())
    write(os.path.join(SENSORAPI, "deprecated-log-names.json"), DEPRECATED_LOG_NAMES)
    write(os.path.join(SENSORAPI, "policy-suricata-defaults.json"), suricata_policy_defaults())
    write(os.path.join(SENSORAPI, "zorpapcap-rule-schema.json"), zpcap_rule_schema())
    write(os.path.join(TABLES, "advanced-suricata-packages.json"), [pkg_key(n) for n in ADVANCED_SURICATA])
    write(os.path.join(TABLES, "name-changes.json"), [list(p) for p in NAME_CHANGES])
    write(os.path.join(TABLES, "package-name-changes.json"), [list(p) for p in PKG_NAME_CHANGES])
    return 0


if __name__ == "__main__":
    sys.exit(main())
