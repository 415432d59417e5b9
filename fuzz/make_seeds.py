#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/.

Run it again after changing a seed here; files it does not write (inputs
that once crashed a target, named crash-*) are left alone.
"""
import json, base64, os, struct, sys
here = os.path.dirname(os.path.abspath(__file__))
root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, 'corpus')
BUILTIN = os.path.join(here, '..', 'TaviCore/resources/TaviCore_TaviCore.bundle/catalog.json')
def put(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    if isinstance(data, str): data = data.encode()
    open(os.path.join(d, name), 'wb').write(data)
def frame(p):
    if isinstance(p, str): p = p.encode()
    return struct.pack('>I', len(p)) + p
# The read splits of the stream targets (fuzz/support/split_input.h).
def split(sizes, stream):
    if isinstance(stream, str): stream = stream.encode()
    return bytes([len(sizes)]) + b''.join(struct.pack('>H', s - 1) for s in sizes) + stream
def whole(stream): return split([], stream)

ACCEPT = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tavivpn/1\r\n\r\n"
REFUSE = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 42\r\nConnection: close\r\n\r\n" + '{"error":"Доступ отклонён"}'
WELCOME = json.dumps({"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":["youtube.com","youtu.be","claude.ai"],"route":"198.18.0.0/15"}, separators=(',',':'))
# An IPv4/UDP packet to 198.18.0.5 (header only, checksum left zero).
PACKET = bytes([0x45,0,0,28, 0,1,0,0, 64,17,0,0, 10,77,0,1, 198,18,0,5, 0,53,0x30,0x39, 0,8,0,0])
KEEP = b'\0\0\0\0'

# upgrade_response
t='upgrade_response'
put(t,'accepted', whole(ACCEPT))
put(t,'accepted_split_in_end_of_header', split([10, 30, len(ACCEPT)-42, 1, 1], ACCEPT))
put(t,'accepted_then_frames', whole(ACCEPT.encode() + frame(WELCOME) + KEEP))
put(t,'accepted_byte_by_byte', split([1]*40, ACCEPT))
put(t,'refused_401', whole(REFUSE))
put(t,'refused_no_reason', whole("HTTP/1.1 101\r\n\r\n"))
put(t,'refused_http10', whole("HTTP/1.0 101 Switching Protocols\r\n\r\n"))
put(t,'refused_lowercase', whole("http/1.1 101 switching protocols\r\n\r\n"))
put(t,'incomplete', whole("HTTP/1.1 101 Switching Protocols\r\nUpgrade: tavivpn/1\r\n"))
put(t,'bare_lf', whole("HTTP/1.1 101 Switching Protocols\n\n"))
put(t,'end_of_header_only', whole("\r\n\r\n"))

# frame_stream
t='frame_stream'
put(t,'welcome_keepalive_packet', whole(frame(WELCOME) + KEEP + frame(PACKET)))
put(t,'byte_by_byte', split([1]*24, KEEP + frame(PACKET) + frame(b'x')))
put(t,'split_inside_header', split([2, 5, 3], frame(PACKET) + frame(PACKET)))
put(t,'oversized', whole(KEEP + b'\x00\x00\x80\x01' + b'x'*8))
put(t,'largest', split([200, 7], frame(b'\x45' + b'\0'*32767)))
put(t,'partial_at_end', whole(frame(PACKET) + b'\x00\x00\x01'))
put(t,'keepalives', whole(KEEP*6))
put(t,'length_ffffffff', whole(b'\xff\xff\xff\xff'))

# transport_stream
t='transport_stream'
put(t,'session', whole(ACCEPT.encode() + frame(WELCOME) + KEEP + frame(PACKET) + frame(PACKET)))
put(t,'session_small_reads', split([7, 20, 3, 60, 1, 1, 1, 50, 4, 2, 2, 30], ACCEPT.encode() + frame(WELCOME) + KEEP + frame(PACKET)))
put(t,'keepalive_before_welcome', whole(ACCEPT.encode() + KEEP + frame(WELCOME) + frame(PACKET)))
put(t,'refused', whole(REFUSE))
put(t,'welcome_not_json', whole(ACCEPT.encode() + frame('not json') + frame(PACKET)))
put(t,'welcome_missing_route', whole(ACCEPT.encode() + frame('{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[]}')))
put(t,'oversized_after_welcome', whole(ACCEPT.encode() + frame(WELCOME) + b'\x00\x01\x00\x00'))
put(t,'header_without_end', whole("HTTP/1.1 101 Switching Protocols\r\n" + "X-Pad: " + "a"*200 + "\r\n"))
put(t,'nothing', whole(b''))

# welcome
t='welcome'
put(t,'plan', WELCOME)
put(t,'plan_extra_members', '{"route":"198.18.0.0/15","mtu":1280,"extra":{"a":[1,2]},"domainRules":["a.example"],"dnsServer":"10.77.0.1","ipv4":"10.77.0.2","version":1}')
put(t,'no_domains', '{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[],"route":"198.18.0.0/15"}')
put(t,'mtu_string', '{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":"1280","domainRules":[],"route":"198.18.0.0/15"}')
put(t,'mtu_fraction', '{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280.0,"domainRules":[],"route":"198.18.0.0/15"}')
put(t,'version_huge', '{"version":18446744073709551615,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":-1,"domainRules":[],"route":"198.18.0.0/15"}')
put(t,'rule_not_string', '{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":["a",7],"route":"198.18.0.0/15"}')
put(t,'outside_plan', '{"version":2,"ipv4":"10.77.0.3","dnsServer":"10.77.0.1","mtu":1400,"domainRules":["a"],"route":"0.0.0.0/0"}')
put(t,'missing_route', '{"version":1,"ipv4":"10.77.0.2","dnsServer":"10.77.0.1","mtu":1280,"domainRules":[]}')
put(t,'array', '[1,2,3]')
put(t,'truncated', WELCOME[:40])

# catalog
t='catalog'
builtin = json.load(open(BUILTIN))
EXCL = builtin['excludedDomains']
def cat(**kw):
    c = {"version":2,"status":"ok","services":[{"id":"youtube","name":"YouTube","direction":"international","domains":["youtube.com","youtu.be"]},{"id":"vk","name":"ВКонтакте","direction":"russia","domains":["vk.com"]}],"excludedDomains":list(EXCL),"servers":[]}
    c.update(kw); return json.dumps(c, ensure_ascii=False)
put(t,'builtin', open(BUILTIN,'rb').read())
put(t,'small_valid', cat())
put(t,'version_zero', cat(version=0))
put(t,'with_servers', cat(servers=[{"id":"de-1","name":"Германия","direction":"international"}]))
put(t,'uppercase_domain', cat(services=[{"id":"a","name":"A","direction":"international","domains":["Example.com"]}]))
put(t,'domain_under_exclusion', cat(services=[{"id":"a","name":"A","direction":"international","domains":["www.mos.ru"]}]))
put(t,'exclusion_missing', cat(excludedDomains=EXCL[1:]))
put(t,'canonical_duplicate_ids', cat(services=[{"id":"caf\u00e9","name":"A","direction":"international","domains":["a.com"]},{"id":"cafe\u0301","name":"B","direction":"international","domains":["b.com"]}]))
put(t,'unicode_domain', cat(services=[{"id":"a","name":"A","direction":"russia","domains":["пример.рф"]}]))
put(t,'long_label', cat(services=[{"id":"a","name":"A","direction":"russia","domains":["a"*64 + ".com"]}]))
put(t,'null_member', cat(status=None))
put(t,'bad_direction', cat(services=[{"id":"a","name":"A","direction":"International","domains":["a.com"]}]))
put(t,'version_unsigned_max', cat(version=18446744073709551615))
put(t,'not_json', '{"version":1,')
put(t,'hyphen_edges', cat(services=[{"id":"a","name":"A","direction":"international","domains":["-a.com","a-.com","a..com"]}]))

# traffic_snapshot
t='traffic_snapshot'
put(t,'snapshot', '{"session":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9","time":12345.678901234,"received":1048576,"sent":65536}')
put(t,'integer_time', '{"sent":0,"received":0,"time":7,"session":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"}')
put(t,'largest_counts', '{"session":"","time":1e308,"received":18446744073709551615,"sent":18446744073709551615}')
put(t,'negative_count', '{"session":"x","time":1.5,"received":-1,"sent":2}')
put(t,'missing_sent', '{"session":"x","time":1.5,"received":1}')
put(t,'time_string', '{"session":"x","time":"1.5","received":1,"sent":2}')
put(t,'tiny_time', '{"session":"x","time":4.9e-324,"received":1,"sent":2}')

# socket_values
t='socket_values'
UUID='6F9619FF-8B86-4011-B42D-00C04FC964FF'
KEY='0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF'
def b64(x): return base64.b64encode(x if isinstance(x,bytes) else x.encode()).decode()
small_catalog = cat()
CONF = {"identifier":UUID,"localizedDescription":"TaviVPN","enabled":True,"protocol":{"providerBundleIdentifier":"ru.tavivpn.macos.TaviTunnel","serverAddress":"api.tavi.test","providerConfiguration":{"serverID":"auto","services":["youtube","claude"],"catalog":{"$bytes":b64(small_catalog)}},"passwordReference":{"$bytes":b64("/org/freedesktop/secrets/collection/login/7")},"includeAllNetworks":False,"enforceRoutes":True}}
put(t,'bytes', '{"$bytes":"dHJhZmZpYy12MQ=="}')
put(t,'bytes_one_pad', '{"$bytes":"AAE="}')
put(t,'bytes_empty', '{"$bytes":""}')
put(t,'bytes_bad_padding', '{"$bytes":"A==="}')
put(t,'bytes_with_extra_key', '{"$bytes":"AAAA","x":1}')
put(t,'text', '"traffic-v1"')
put(t,'text_list', '["youtube","claude",""]')
put(t,'mixed_list', '["a",{"$bytes":"AA=="}]')
put(t,'configuration', json.dumps(CONF))
put(t,'configuration_minimal', '{"identifier":"x"}')
put(t,'configuration_nulls', '{"identifier":null,"localizedDescription":null,"enabled":null,"protocol":{"serverAddress":null,"providerConfiguration":null}}')
put(t,'error', '{"domain":"NEVPNErrorDomain","code":1,"description":"Конфигурация недействительна"}')
put(t,'error_huge_code', '{"domain":"d","code":18446744073709551615,"description":"x"}')
put(t,'request_save', json.dumps({"id":3,"op":"save","configuration":CONF}))
put(t,'request_start', json.dumps({"id":4,"op":"start","identifier":UUID,"options":{"accessKey":KEY}}))
put(t,'request_message', '{"id":5,"op":"message","data":{"$bytes":"dHJhZmZpYy12MQ=="}}')

# tunnel_start
t='tunnel_start'
def start(pc, serverAddress="api.tavi.test", options={"accessKey":KEY}):
    p = {"providerBundleIdentifier":"ru.tavivpn.macos.TaviTunnel","providerConfiguration":pc}
    if serverAddress is not None: p["serverAddress"] = serverAddress
    d = {"configuration":{"identifier":UUID,"enabled":True,"protocol":p}}
    if options is not None: d["options"] = options
    return json.dumps(d, ensure_ascii=False)
put(t,'auto_builtin_catalog', start({"serverID":"auto","services":["youtube","claude"]}))
put(t,'de1_own_catalog', start({"serverID":"de-1","services":["youtube"],"catalog":{"$bytes":b64(small_catalog)}}))
put(t,'us1_russian_only', start({"serverID":"us-1","services":["vk"],"catalog":{"$bytes":b64(small_catalog)}}))
put(t,'catalog_rejected', start({"serverID":"pl-1","services":["youtube"],"catalog":{"$bytes":b64(cat(version=0))}}))
put(t,'catalog_as_text', start({"serverID":"de-1","services":["youtube"],"catalog":small_catalog}))
put(t,'services_as_text', start({"serverID":"de-1","services":"youtube"}))
put(t,'unknown_server', start({"serverID":"fr-1","services":["youtube"]}))
put(t,'wrong_address', start({"serverID":"de-1","services":["youtube"]}, serverAddress="api.example.org"))
put(t,'short_key', start({"serverID":"de-1","services":["youtube"]}, options={"accessKey":KEY[:63]}))
put(t,'key_as_bytes', start({"serverID":"de-1","services":["youtube"]}, options={"accessKey":{"$bytes":b64(KEY)}}))
put(t,'no_options', start({"serverID":"de-1","services":["youtube"]}, options=None))
put(t,'fullwidth_digit_key', start({"serverID":"de-1","services":["youtube"]}, options={"accessKey":KEY[:62]+"\uff10"}))

# configuration_store
t='configuration_store'
C2 = dict(CONF); C2 = json.loads(json.dumps(CONF)); C2["identifier"]="A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF"; C2["enabled"]=False; del C2["protocol"]["passwordReference"]
put(t,'two', json.dumps({"configurations":[CONF, C2]}, indent=2) + "\n")
put(t,'empty', '{"configurations":[]}\n')
put(t,'duplicate_identifiers', json.dumps({"configurations":[CONF, CONF, C2]}))
put(t,'no_identifier', json.dumps({"configurations":[{"enabled":True}]}))
put(t,'identifier_not_uuid', json.dumps({"configurations":[{"identifier":"mine","enabled":True},C2]}))
put(t,'damaged', json.dumps({"configurations":[CONF]})[:-20])
put(t,'not_a_list', '{"configurations":{"a":1}}')
put(t,'empty_file', b'')

# service_socket
t='service_socket'
def req(o): return frame(json.dumps(o, ensure_ascii=False))
SAVE = {"id":2,"op":"save","configuration":CONF}
full = b''.join([req({"id":1,"op":"hello"}), req(SAVE), req({"id":3,"op":"loadAll"}),
                 req({"id":4,"op":"start","identifier":UUID,"options":{"accessKey":KEY}}),
                 req({"id":5,"op":"status"}), req({"id":6,"op":"message","data":{"$bytes":b64("traffic-v1")}}),
                 req({"id":7,"op":"stop","identifier":UUID}), req({"id":8,"op":"lastDisconnectError"}),
                 req({"id":9,"op":"remove","identifier":UUID}), req({"id":10,"op":"loadAll"})])
frames_ = [req({"id":1,"op":"hello"}), req(SAVE), req({"id":3,"op":"loadAll"}),
                 req({"id":4,"op":"start","identifier":UUID,"options":{"accessKey":KEY}}),
                 req({"id":5,"op":"status"}), req({"id":6,"op":"message","data":{"$bytes":b64("traffic-v1")}}),
                 req({"id":7,"op":"stop","identifier":UUID}), req({"id":8,"op":"lastDisconnectError"}),
                 req({"id":9,"op":"remove","identifier":UUID}), req({"id":10,"op":"loadAll"})]
put(t,'session', split([len(f) for f in frames_], full))
put(t,'session_one_write', whole(full))
put(t,'session_small_writes', split([3, 1, 17, 40, 2, 2, 255, 9, 100, 64, 33, 5, 1, 1, 1, 200, 500, 700, 2, 9], full))
put(t,'start_refused', split([len(req(SAVE)), len(req({"id":4,"op":"start","identifier":UUID,"options":{"accessKey":"short"}}))], req(SAVE) + req({"id":4,"op":"start","identifier":UUID,"options":{"accessKey":"short"}}) + req({"id":5,"op":"lastDisconnectError"})))
put(t,'start_without_options', whole(req(SAVE) + req({"id":4,"op":"start","identifier":UUID}) + req({"id":5,"op":"remove","identifier":UUID})))
put(t,'save_new_identifier', whole(req({"id":1,"op":"save","configuration":{"localizedDescription":"x","enabled":True}}) + req({"id":2,"op":"loadAll"})))
put(t,'malformed', whole(frame('not json') + frame('{"op":"hello"}') + frame('{"id":-1,"op":"hello"}') + frame('{"id":1}') + frame('{"id":2,"op":"fly"}') + frame('[]')))
put(t,'oversized_length', whole(req({"id":1,"op":"hello"}) + b'\x00\x10\x00\x01' + b'{}'))
put(t,'partial_message', whole(req({"id":1,"op":"status"}) + b'\x00\x00\x00\x20{"id":2,'))
put(t,'message_without_provider', whole(req({"id":1,"op":"message","data":{"$bytes":b64("traffic-v1")}}) + req({"id":2,"op":"message","data":"traffic-v1"})))

# account_records
t='account_records'
put(t,'account', '{"email":"user@example.org"}')
put(t,'device', '{"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","name":"Ноутбук","created":1700000000.25}')
put(t,'device_list', '{"devices":[{"id":"a","name":"A","created":1},{"id":"b","name":"B","created":2.5}]}')
put(t,'code_request', '{"challengeId":"c-123","retryAfter":30}')
put(t,'sign_in', '{"sessionToken":"t0k3n","account":{"email":"user@example.org"}}')
put(t,'registration', '{"deviceId":"d-1","accessKey":"' + KEY + '"}')
put(t,'ok', '{"ok":true}')
put(t,'failure', '{"error":"Доступ отклонён"}')
put(t,'null', 'null')
put(t,'created_as_bool', '{"id":"a","name":"A","created":true}')
put(t,'devices_not_objects', '{"devices":[1,"x",null]}')
put(t,'email_number', '{"email":5}')

# devserver_api
t='devserver_api'
def http(method, target, body=None, token=None, extra=''):
    h = f"{method} {target} HTTP/1.1\r\nHost: api.tavi.test\r\n"
    if token: h += f"Authorization: Bearer {token}\r\n"
    h += extra
    if body is not None:
        b = body.encode()
        h += f"Content-Type: application/json\r\nContent-Length: {len(b)}\r\n\r\n"
        return h.encode() + b
    return (h + "\r\n").encode()
flow = b''.join([
  http("POST","/v1/auth/request",'{"email":"User@Example.org"}'),
  http("POST","/v1/auth/verify",'{"challengeId":"{challenge}","code":"{code}"}'),
  http("GET","/v1/account",token="{token}"),
  http("POST","/v1/devices",'{"installationId":"inst-1","name":"Ноутбук"}',token="{token}"),
  http("GET","/v1/devices",token="{token}"),
  http("DELETE","/v1/devices/{device}",token="{token}"),
  http("POST","/v1/auth/logout",token="{token}"),
  http("GET","/v1/account",token="{token}"),
])
put(t,'sign_in_flow', whole(flow))
put(t,'sign_in_flow_small_reads', split([5, 30, 1, 1, 90, 200, 17, 3, 60, 60, 60, 128, 2, 2, 250], flow))
put(t,'catalog', whole(http("GET","/v1/catalog")))
put(t,'catalog_http10', whole(b"GET /v1/catalog HTTP/1.0\r\nHost: fallback.tavi.test:443\r\n\r\n"))
put(t,'wrong_code', whole(http("POST","/v1/auth/request",'{"email":"a@b.c"}') + http("POST","/v1/auth/verify",'{"challengeId":"{challenge}","code":"000000"}')*6))
put(t,'chunked_body', whole(b"POST /v1/auth/request HTTP/1.1\r\nHost: api.tavi.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"ema\r\n12\r\nil\":\"x@example.org\"}\r\n0\r\n\r\n"))
put(t,'wrong_methods', whole(http("PUT","/v1/catalog") + http("GET","/v1/auth/request") + http("POST","/v1/account") + http("GET","/v1/devices/x") + http("GET","/nowhere")))
put(t,'no_session', whole(http("GET","/v1/devices") + http("POST","/v1/devices",'{"installationId":"i","name":"n"}',token="nope")))
put(t,'bad_bodies', whole(http("POST","/v1/auth/request",'["x"]') + http("POST","/v1/auth/request",'{"email":5}') + http("POST","/v1/auth/request",'{"email":"no-at-sign"}')))
put(t,'connection_close', whole(http("GET","/v1/catalog",extra="Connection: close\r\n") + http("GET","/v1/catalog")))
put(t,'tunnel_upgrade', whole(http("POST","/v1/tunnel/de-1",token="{key}",extra="Connection: Upgrade\r\nUpgrade: tavivpn/1\r\n") + KEEP + frame(PACKET)))
put(t,'body_over_limit', whole(b"POST /v1/auth/request HTTP/1.1\r\nHost: a\r\nContent-Length: 70000\r\n\r\n{}"))
put(t,'garbage', whole(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"))

# devserver_faults
t='devserver_faults'
put(t,'reset', '{}')
put(t,'upgrade_refused', '{"upgradeStatus":503}')
put(t,'welcome_and_silence', '{"welcome":"wrongType","silence":"afterWelcome","closeAfterFrames":3}')
put(t,'welcome_raw', '{"welcomeRaw":"{\\"version\\":1}","welcome":"none"}')
put(t,'catalog_faults', '{"catalog":{"*":{"status":503},"api.tavi.test":{"version":99,"body":"{}","redirect":"https://fallback.tavi.test/v1/catalog"}}}')
put(t,'all', '{"upgradeStatus":0,"welcome":"outsidePlan","welcomeRaw":null,"silence":"none","closeAfterFrames":0,"catalog":{}}')
put(t,'unknown_member', '{"upgradestatus":401}')
put(t,'status_out_of_range', '{"upgradeStatus":600}')
put(t,'negative_count', '{"closeAfterFrames":-1}')
put(t,'catalog_bad_entry', '{"catalog":{"*":{"status":99}}}')
put(t,'not_object', '["welcome"]')

# devserver_catalog
t='devserver_catalog'
put(t,'builtin', open(BUILTIN,'rb').read())
put(t,'small', cat())
put(t,'duplicate_domains', cat(services=[{"id":"a","name":"A","direction":"international","domains":["a.com","b.com"]},{"id":"b","name":"B","direction":"international","domains":["b.com","a.com"]}]))
put(t,'services_not_list', '{"version":1,"services":{"a":{"direction":"international","domains":["x"]}}}')
put(t,'direction_number', '{"version":1,"services":[{"direction":1,"domains":[]}]}')
put(t,'not_object', '[]')
put(t,'no_version', '{"services":[]}')

# Past the header limit: long enough that the fuzzer also makes inputs of that size.
put('upgrade_response','header_over_limit', whole("HTTP/1.1 101 Switching Protocols\r\n" + ("X-Pad: " + "a"*120 + "\r\n")*128 + "\r\n"))
put('transport_stream','header_over_limit', split([4000, 9000, 4000], "HTTP/1.1 101 Switching Protocols\r\n" + ("X-Pad: " + "a"*120 + "\r\n")*128 + "\r\n"))
