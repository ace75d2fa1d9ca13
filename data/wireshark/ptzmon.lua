-- Dissectors for the captures of `ptz-port --client N monitor --capture FILE`:
-- the port manager's monitor record ("ptzmon") and the Pelco-D frames in
-- the bytes it carries ("pelcod").
--
--   tshark -X lua_script:ptzmon.lua -r capture.pcapng
--   wireshark -X lua_script:ptzmon.lua capture.pcapng
--
-- or put this file in a Wireshark plugin folder. The capture's link type is
-- LINKTYPE_USER0 (147); a site that already uses it for something else
-- changes kLinkType below.

local kLinkType = wtap_encaps.USER0
local kHeaderSize = 16
local kFrameSize = 7
local kSync = 0xFF

-- ------------------------------------------------------------------------
-- The monitor record

local kinds = {
  [1] = "hello",
  [2] = "to device",
  [3] = "from device",
  [4] = "lock granted",
  [5] = "lock released",
  [6] = "lost",
  [7] = "dropped",
  [8] = "unclaimed",
}

local ptzmon = Proto("ptzmon", "PTZ port manager monitor record")
local f_version = ProtoField.uint8("ptzmon.version", "Format version", base.DEC)
local f_kind = ProtoField.uint8("ptzmon.kind", "Kind", base.DEC, kinds)
local f_lock_type = ProtoField.uint8("ptzmon.lock_type", "Lock type", base.DEC)
local f_index = ProtoField.uint32("ptzmon.index", "Port manager index", base.DEC)
local f_client = ProtoField.uint32("ptzmon.client", "Client", base.DEC)
local f_count = ProtoField.uint32("ptzmon.count", "Count", base.DEC)
local f_lost_records = ProtoField.uint32("ptzmon.lost_records", "Records lost", base.DEC)
local f_description = ProtoField.string("ptzmon.description", "Port")
local f_bytes = ProtoField.bytes("ptzmon.bytes", "Bytes")
ptzmon.fields = {f_version, f_kind, f_lock_type, f_index, f_client, f_count, f_lost_records, f_description, f_bytes}

local e_lost = ProtoExpert.new("ptzmon.lost.expert", "The monitor did not keep up: records were lost",
                               expert.group.SEQUENCE, expert.severity.WARN)
local e_dropped = ProtoExpert.new("ptzmon.dropped.expert", "Bytes dropped: the device was not open",
                                  expert.group.SEQUENCE, expert.severity.WARN)
local e_unclaimed = ProtoExpert.new("ptzmon.unclaimed.expert", "Bytes from the device that no client could be given",
                                    expert.group.SEQUENCE, expert.severity.WARN)
local e_short = ProtoExpert.new("ptzmon.short.expert", "Record shorter than its header",
                                expert.group.MALFORMED, expert.severity.ERROR)
ptzmon.experts = {e_lost, e_dropped, e_unclaimed, e_short}

-- ------------------------------------------------------------------------
-- Pelco-D

local commands = {
  [0x0003] = "set-preset",
  [0x0005] = "clear-preset",
  [0x0007] = "goto-preset",
  [0x004B] = "set-pan",
  [0x004D] = "set-tilt",
  [0x0051] = "query-pan",
  [0x0053] = "query-tilt",
  [0x0059] = "pan-position",
  [0x005B] = "tilt-position",
}

local pelcod = Proto("pelcod", "Pelco-D")
local f_sync = ProtoField.uint8("pelcod.sync", "Sync", base.HEX)
local f_address = ProtoField.uint8("pelcod.address", "Camera address", base.DEC)
local f_command = ProtoField.uint16("pelcod.command", "Command", base.HEX)
local f_command_name = ProtoField.string("pelcod.command_name", "Command name")
local f_data = ProtoField.uint16("pelcod.data", "Data", base.HEX)
local f_checksum = ProtoField.uint8("pelcod.checksum", "Checksum", base.HEX)
local f_not_frame = ProtoField.bytes("pelcod.not_a_frame", "Bytes outside a frame")
local f_partial = ProtoField.bytes("pelcod.partial", "Start of a frame that continues in a later record")
pelcod.fields = {f_sync, f_address, f_command, f_command_name, f_data, f_checksum, f_not_frame, f_partial}

local e_checksum = ProtoExpert.new("pelcod.checksum.bad", "Bad checksum", expert.group.CHECKSUM,
                                   expert.severity.ERROR)
local e_not_frame = ProtoExpert.new("pelcod.not_a_frame.expert", "Bytes that are not a Pelco-D frame",
                                    expert.group.MALFORMED, expert.severity.NOTE)
local e_address = ProtoExpert.new("pelcod.address.zero", "Camera address 0", expert.group.PROTOCOL,
                                  expert.severity.WARN)
pelcod.experts = {e_checksum, e_not_frame, e_address}

local function bit_names(command1, command2, data1, data2)
  local parts = {}
  if bit32.band(command1, 0x01) ~= 0 then parts[#parts + 1] = "focus-near" end
  if bit32.band(command1, 0x02) ~= 0 then parts[#parts + 1] = "iris-open" end
  if bit32.band(command1, 0x04) ~= 0 then parts[#parts + 1] = "iris-close" end
  if bit32.band(command2, 0x02) ~= 0 then parts[#parts + 1] = string.format("pan-right 0x%02X", data1) end
  if bit32.band(command2, 0x04) ~= 0 then parts[#parts + 1] = string.format("pan-left 0x%02X", data1) end
  if bit32.band(command2, 0x08) ~= 0 then parts[#parts + 1] = string.format("tilt-up 0x%02X", data2) end
  if bit32.band(command2, 0x10) ~= 0 then parts[#parts + 1] = string.format("tilt-down 0x%02X", data2) end
  if bit32.band(command2, 0x20) ~= 0 then parts[#parts + 1] = "zoom-tele" end
  if bit32.band(command2, 0x40) ~= 0 then parts[#parts + 1] = "zoom-wide" end
  if bit32.band(command2, 0x80) ~= 0 then parts[#parts + 1] = "focus-far" end
  if #parts == 0 then return "stop" end
  return table.concat(parts, " + ")
end

local function command_name(command1, command2, data1, data2)
  if bit32.band(command2, 0x01) == 0 then
    return bit_names(command1, command2, data1, data2)
  end
  local name = commands[command2]
  local word = data1 * 256 + data2
  if name == nil then
    return string.format("extended 0x%02X data 0x%02X 0x%02X", command2, data1, data2)
  end
  if command2 == 0x4B or command2 == 0x4D or command2 == 0x59 or command2 == 0x5B then
    return string.format("%s %d.%02d", name, math.floor(word / 100), word % 100)
  end
  if command2 == 0x03 or command2 == 0x05 or command2 == 0x07 then
    return string.format("%s %d", name, data2)
  end
  return name
end

-- One frame at offset of tvb; its summary.
local function dissect_frame(tvb, offset, tree)
  local address = tvb(offset + 1, 1):uint()
  local command1 = tvb(offset + 2, 1):uint()
  local command2 = tvb(offset + 3, 1):uint()
  local data1 = tvb(offset + 4, 1):uint()
  local data2 = tvb(offset + 5, 1):uint()
  local checksum = tvb(offset + 6, 1):uint()
  local expected = (address + command1 + command2 + data1 + data2) % 256
  local name = command_name(command1, command2, data1, data2)

  local frame = tree:add(pelcod, tvb(offset, kFrameSize))
  frame:append_text(string.format(", camera %d: %s", address, name))
  frame:add(f_sync, tvb(offset, 1))
  local address_item = frame:add(f_address, tvb(offset + 1, 1))
  if address == 0 then address_item:add_proto_expert_info(e_address) end
  frame:add(f_command, tvb(offset + 2, 2))
  frame:add(f_command_name, tvb(offset + 2, 2), name)
  frame:add(f_data, tvb(offset + 4, 2))
  local checksum_item = frame:add(f_checksum, tvb(offset + 6, 1))
  local summary = string.format("camera %d: %s", address, name)
  if checksum ~= expected then
    checksum_item:append_text(string.format(" [incorrect, should be 0x%02X]", expected))
    checksum_item:add_proto_expert_info(e_checksum,
                                        string.format("Bad checksum 0x%02X, should be 0x%02X", checksum, expected))
    summary = summary .. " [BAD CHECKSUM]"
  else
    checksum_item:append_text(" [correct]")
  end
  return summary
end

-- The frames and other bytes of tvb; a frame's start at the end is left
-- for the next record of the same direction. Returns the summaries and how
-- many bytes at the end wait.
local function dissect_bytes(tvb, tree)
  local summaries = {}
  local offset = 0
  local length = tvb:len()
  while offset < length do
    if tvb(offset, 1):uint() ~= kSync then
      local stop = offset
      while stop < length and tvb(stop, 1):uint() ~= kSync do stop = stop + 1 end
      local item = tree:add(f_not_frame, tvb(offset, stop - offset))
      item:add_proto_expert_info(e_not_frame)
      summaries[#summaries + 1] = string.format("%d bytes not Pelco-D", stop - offset)
      offset = stop
    elseif length - offset < kFrameSize then
      tree:add(f_partial, tvb(offset, length - offset))
      return summaries, length - offset
    else
      -- A frame whose checksum fails and that holds another sync byte
      -- lost or garbled bytes on the line: what comes before that sync is
      -- shown as bytes, and the next frame is looked for from there.
      local sum = 0
      for i = 1, 5 do sum = sum + tvb(offset + i, 1):uint() end
      local resync = 0
      if sum % 256 ~= tvb(offset + 6, 1):uint() then
        for at = 1, kFrameSize - 1 do
          if resync == 0 and tvb(offset + at, 1):uint() == kSync then resync = at end
        end
      end
      if resync ~= 0 then
        local item = tree:add(f_not_frame, tvb(offset, resync))
        item:add_proto_expert_info(e_not_frame, "Bytes of a broken frame: bytes were lost or garbled")
        summaries[#summaries + 1] = string.format("%d bytes not Pelco-D (a broken frame)", resync)
        offset = offset + resync
      else
        summaries[#summaries + 1] = dissect_frame(tvb, offset, tree)
        offset = offset + kFrameSize
      end
    end
  end
  return summaries, 0
end

-- Reassembly across records: on the first pass, the start of a frame left
-- at the end of a record waits, per index and direction, for that
-- direction's next record from the same client; each record remembers the
-- bytes that were waiting in front of it, for later passes.
local waiting = {}
local carried = {}

local function reset_reassembly()
  waiting = {}
  carried = {}
end

-- ------------------------------------------------------------------------

function ptzmon.init()
  reset_reassembly()
end

function ptzmon.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "PTZMON"
  local root = tree:add(ptzmon, tvb())
  if tvb:len() < kHeaderSize then
    root:add_proto_expert_info(e_short)
    pinfo.cols.info = "short record"
    return tvb:len()
  end
  local kind = tvb(1, 1):uint()
  local lock_type = tvb(2, 1):uint()
  local index = tvb(4, 4):uint()
  local client = tvb(8, 4):uint()
  local count = tvb(12, 4):uint()
  root:add(f_version, tvb(0, 1))
  root:add(f_kind, tvb(1, 1))
  root:add(f_lock_type, tvb(2, 1))
  root:add(f_index, tvb(4, 4))
  root:add(f_client, tvb(8, 4))
  root:add(f_count, tvb(12, 4))
  local kind_name = kinds[kind] or string.format("kind %d", kind)
  root:append_text(string.format(", P%d, %s", index, kind_name))
  local who = client == 0 and "nobody" or string.format("client %d", client)
  local payload_length = tvb:len() - kHeaderSize
  local info

  if kind == 1 then
    local description = payload_length > 0 and tvb(kHeaderSize):string() or ""
    if payload_length > 0 then root:add(f_description, tvb(kHeaderSize)) end
    info = string.format("P%d monitoring %s; %s, %d waiting", index, description,
                         client == 0 and "the lock is free"
                           or string.format("the lock is held by client %d (type %d)", client, lock_type),
                         count)
  elseif kind == 4 or kind == 5 then
    info = string.format("P%d %s %s (type %d)", index, who, kind_name, lock_type)
  elseif kind == 6 then
    local records = payload_length >= 4 and tvb(kHeaderSize, 4):uint() or 0
    if payload_length >= 4 then root:add(f_lost_records, tvb(kHeaderSize, 4)) end
    root:add_proto_expert_info(e_lost, string.format("LOST %d bytes in %d records", count, records))
    info = string.format("P%d LOST %d bytes in %d records: the monitor did not keep up", index, count, records)
  elseif kind == 2 or kind == 3 or kind == 7 or kind == 8 then
    local inbound = kind == 3 or kind == 8
    local arrow = inbound and "<-" or "->"
    local key = string.format("%d/%d", index, inbound and 3 or 2)
    if not pinfo.visited then
      local before = waiting[key]
      if before ~= nil and before.client == client then carried[pinfo.number] = before.bytes end
      waiting[key] = nil
    end
    local bytes = ByteArray.new()
    local prefix = carried[pinfo.number]
    if prefix ~= nil then bytes:append(ByteArray.new(prefix)) end
    if payload_length > 0 then bytes:append(tvb(kHeaderSize):bytes()) end
    if payload_length > 0 then root:add(f_bytes, tvb(kHeaderSize)) end
    if kind == 7 then root:add_proto_expert_info(e_dropped) end
    if kind == 8 then root:add_proto_expert_info(e_unclaimed) end
    local summaries, left = {}, 0
    if bytes:len() > 0 then
      local frames = prefix ~= nil and bytes:tvb("Reassembled Pelco-D") or tvb(kHeaderSize):tvb()
      summaries, left = dissect_bytes(frames, tree)
      if left > 0 and not pinfo.visited then
        waiting[key] = {client = client, bytes = bytes:subset(bytes:len() - left, left):tohex()}
      end
    end
    if #summaries > 0 then pinfo.cols.protocol = "PELCO-D" end
    if left > 0 then summaries[#summaries + 1] = "frame continues" end
    info = string.format("P%d %s %s %s", index, who, arrow, table.concat(summaries, "; "))
    if kind == 7 then info = info .. " DROPPED: the device is not open" end
    if kind == 8 then info = info .. " UNCLAIMED: no client to give them to" end
  else
    info = string.format("P%d %s", index, kind_name)
  end
  pinfo.cols.info = info
  return tvb:len()
end

DissectorTable.get("wtap_encap"):add(kLinkType, ptzmon)
