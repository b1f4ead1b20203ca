#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora that are binary wire forms.

Run from anywhere: python3 fuzz/make_seeds.py. It (re)writes only the files it names, so the
crashes and other kept inputs in the corpus folders stay. The text seeds (JSON) are plain files
written by hand.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def header(ftype, domain, stream_id, message_id, index, label=0, tag=0, data=0):
    # type, domain, label length, stream ID, message ID, index, tag length, data length (LE)
    return struct.pack('<BBHIQQII', ftype, domain, label, stream_id, message_id, index, tag, data)


def frame(ftype, domain, stream_id, message_id, index, label=b'', tag=b'', data=b''):
    return header(ftype, domain, stream_id, message_id, index, len(label), len(tag), len(data)) + label + tag + data


def message(stream_id, message_id, name, tag, frames):
    """Start frame, the given (type, tag, data) frames, end frame, on the message domain."""
    out = frame(1, 2, stream_id, message_id, 0, label=name, tag=tag)
    index = 1
    for ftype, ftag, data in frames:
        out += frame(ftype, 2, stream_id, message_id, index, tag=ftag, data=data)
        index += 1
    return out + frame(2, 2, stream_id, message_id, index, label=name)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


HELLO = (b'{"hello":{"protocolConfigurations":[{"features":[{"handling":"optional","name":"f","value":"v"}],'
         b'"name":"Session","version":{"major":1,"minor":0}}],"senderExchangeName":"client",'
         b'"softwareName":"fuzz","softwareVersion":"1"}}')
ROUTING = (b'{"dstExchange":"server","dstQueue":"/TransportMonitor/","id":"0x1a 0","requestReply":false,'
           b'"srcExchange":"client","srcQueue":"q"}')


def frame_decoder():
    t = 'frame_decoder'
    write(t, 'empty', b'')
    write(t, 'one_message', message(1001, 7, b'Name', b'Tag', [(26, b's:Root', b'root data')]))
    write(t, 'string_frame', frame(25, 2, 1001, 7, 1, tag=b'exchange::Routing', data=ROUTING))
    write(t, 'carrier_domain', frame(26, 1, 5, 0, 0, tag=b't', data=b'x') + frame(26, 2, 5, 0, 0, data=b'y'))
    write(t, 'unknown_domain', frame(26, 9, 5, 0, 0, data=b'dropped') + frame(26, 2, 5, 0, 0, data=b'kept'))
    write(t, 'domain_zero', frame(26, 0, 1, 0, 1, tag=b't', data=b'x'))
    write(t, 'unknown_type', frame(99, 2, 1, 0, 1, data=b'x'))
    write(t, 'data_too_large', header(26, 2, 1, 0, 1, tag=1, data=0xffffffff))
    write(t, 'tag_too_large', header(26, 2, 1, 0, 1, tag=0x7fffffff))
    write(t, 'start_with_data', frame(1, 2, 1, 5, 0, label=b'n', data=b'data'))
    write(t, 'end_with_tag', frame(2, 2, 1, 5, 3, label=b'n', tag=b'tag'))
    write(t, 'cut_in_header', frame(26, 2, 1, 0, 1)[:11])
    write(t, 'cut_in_label', frame(26, 2, 1, 0, 1, label=b'label')[:34])
    write(t, 'cut_in_data', frame(26, 2, 1, 0, 1, data=b'd' * 100)[:60])
    write(t, 'large_data_cut', header(26, 2, 1, 0, 1, data=100000) + b'L' * 1000)


def envelope(stream_id, message_id, tag, routing, data):
    """A serialized envelope: start, routing frame, root frame, end (named), as the session sends it."""
    return message(stream_id, message_id, tag, b'', [(25, b'', routing), (26, tag, data)])


def routing_to_server(id_text=b'0x1 0'):
    # The fuzz target names its exchange "fuzz-server"; its monitor for the client "client" has
    # the queue "/TransportMonitor/client".
    return (b'{"dstExchange":"fuzz-server","dstQueue":"/TransportMonitor/client","id":"' + id_text +
            b'","requestReply":false,"srcExchange":"client","srcQueue":"/TransportMonitor/fuzz-server"}')


def server_connection():
    t = 'server_connection'
    hello = message(1001, 1, b's:HelloMessage', b'', [(26, b's:HelloMessage', HELLO)])
    write(t, 'empty', b'')
    write(t, 'hello', hello)
    write(t, 'hello_cut', hello[:len(hello) - 20])
    write(t, 'empty_hello', message(1001, 1, b's:HelloMessage', b'', [(26, b's:HelloMessage', b'')]))
    write(t, 'wrong_tag', message(1001, 1, b's:Unknown', b'', [(26, b's:Unknown', b'{}')]))
    write(t, 'ping_first', message(1001, 1, b's:PingMessage', b'', [(26, b's:PingMessage', b'{"ping":{"id":1}}')]))
    write(t, 'routed_hello', envelope(1001, 1, b's:HelloMessage', ROUTING, HELLO))
    ping = envelope(2, 2, b's:PingMessage', routing_to_server(),
                    b'{"ping":{"id":7,"isReply":false,"message":"are you there"}}')
    error = envelope(2, 3, b's:ErrorMessage', routing_to_server(b'0 0'),
                     b'{"error":{"errorID":"X::Y","message":"bad","messageID":"3","severity":"Fatal"}}')
    terminate = envelope(2, 4, b's:TerminateMessage', routing_to_server(b'0 0'), b'{}')
    write(t, 'hello_ping', hello + ping)
    write(t, 'hello_error_ping', hello + error + ping)
    write(t, 'hello_terminate', hello + terminate)
    write(t, 'hello_twice', hello + hello)
    # A client that names itself like the server's own exchange, and one with an empty name.
    for name, sender in (('hello_self_named', b'fuzz-server'), ('hello_unnamed', b'')):
        text = HELLO.replace(b'"senderExchangeName":"client"', b'"senderExchangeName":"' + sender + b'"')
        write(t, name, message(1001, 1, b's:HelloMessage', b'', [(26, b's:HelloMessage', text)]))
    write(t, 'garbage', b'\x03\x03\x00' + b'\xff' * 40)


if __name__ == '__main__':
    frame_decoder()
    server_connection()
