import com.qex.zavel.Cprb;
import com.qex.zavel.RmtReq;
import com.qex.zavel.Zavel;
import com.qex.zavel.ZavelException;
import com.qex.zavel.ZavelServer;
import java.nio.charset.StandardCharsets;

/**
 * The Java side of the bridge tests: each argument is one step, and each step prints one
 * line the test compares.
 *   mode0 | mode1         IN to HUB, "EC" to ORVECHO of 0, 100 and 4096 bytes, "SI", "EJ"
 *   zavel                 the same echo through Zavel.sendRequest
 *   mode2                 a request in mode 2
 *   nopid                 mode 1 with processID 0
 *   field,length|nocprb   mode 0 with a request parameter length of 70000, or no Cprb
 *   register | unregister the manager's REGISTER, the dispatcher's DIE
 *   areas,Q,D,RP,RD       mode 1 with those four lengths
 *   server,NAME[,N[,debug]] srvInit as NAME, then N requests answered (P3 for function "P3"),
 *                         with the server's dumps when "debug" is given
 *   getreqfail            getReq in a process that never signed on as server
 *   debug                 mode 0 echo with the dumps on
 *   linger                stays 600 ms, for the VM's periodic checks
 *   hold,DIR              writes processID to DIR/id, stays until DIR/go exists
 */
public class BridgeProbe {
    static RmtReq request = new RmtReq();

    static String code(long value) { return String.format("%04X", value & 0xFFFF); }

    static int send(String server, String function, byte[] data, int parmRoom, int dataRoom) {
        Cprb block = new Cprb();
        block.address(server, function);
        block.orvqdata = data;
        block.orvqdatal = data.length;
        block.orvrparml = parmRoom;
        block.orvrdatal = dataRoom;
        block.orvtimeout = 10;
        request.cprb = block;
        return request.sendRequest();
    }

    static void echoes(String how) {
        int in = send("HUB", "IN", new byte[0], 6, 0);
        System.out.println(how + " IN " + in + " " + code(request.cprb.orvretcode));
        for (int size : new int[] {0, 100, 4096}) {
            byte[] data = new byte[size];
            for (int i = 0; i < size; ++i) data[i] = (byte) ('a' + i % 26);
            int rc = send("ORVECHO", "EC", data, 0, size);
            boolean same = java.util.Arrays.equals(data, request.cprb.orvrdata);
            System.out.println(how + " EC " + size + " " + rc + " " + code(request.cprb.orvretcode) + " "
                + request.cprb.orvreplddlen + " " + (same ? "same" : "differs"));
        }
        int si = send("HUB", "SI", new byte[0], 64, 2400);
        System.out.println(how + " SI " + si + " " + code(request.cprb.orvretcode) + " "
            + (request.cprb.orvreplddlen > 0 ? "entries" : "none"));
        int ej = send("HUB", "EJ", new byte[0], 0, 0);
        System.out.println(how + " EJ " + ej + " " + code(request.cprb.orvretcode));
    }

    static void step(String arg) throws Exception {
        String[] p = arg.split(",");
        switch (p[0]) {
            case "mode0": request.mode = 0; echoes("mode0"); break;
            case "mode1": request.mode = 1; echoes("mode1"); break;
            case "zavel": {
                Zavel z = new Zavel();
                z.orvserver = Zavel.padded("HUB", 8);
                z.orvfunct = Zavel.padded("IN", 2);
                z.orvrparml = 6;
                long in = z.sendRequest();
                z = new Zavel();
                z.orvserver = Zavel.padded("ORVECHO", 8);
                z.orvfunct = Zavel.padded("EC", 2);
                z.orvqdata = "teller".getBytes(StandardCharsets.ISO_8859_1);
                z.orvqdatal = 6;
                z.orvrdatal = 6;
                long rc = z.sendRequest();
                System.out.println("zavel " + in + " " + rc + " " + new String(z.orvrdata, StandardCharsets.ISO_8859_1));
                break;
            }
            case "mode2":
                request.mode = 2;
                try {
                    System.out.println("mode2 returned " + send("ORVECHO", "EC", new byte[0], 0, 0));
                } catch (ZavelException e) {
                    System.out.println("mode2 " + e.result + " [" + e.getMessage() + "]");
                }
                break;
            case "field": {
                request.mode = 0;
                try {
                    int rc;
                    if (p[1].equals("nocprb")) {
                        request.cprb = null;
                        rc = request.sendRequest();
                    } else {
                        Cprb block = new Cprb();
                        block.address("ORVECHO", "EC");
                        block.orvqparml = 70000;
                        request.cprb = block;
                        rc = request.sendRequest();
                    }
                    System.out.println("field " + p[1] + " returned " + rc);
                } catch (ZavelException e) {
                    System.out.println("field " + p[1] + " " + e.result + " [" + e.getMessage() + "]");
                }
                break;
            }
            case "nopid":
                request.mode = 1;
                request.processID = 0;
                System.out.println("nopid " + send("ORVECHO", "EC", new byte[0], 0, 0));
                break;
            case "register": {
                long start = System.nanoTime();
                int rc = request.registerRequest();
                long ms = (System.nanoTime() - start) / 1000000;
                System.out.println("register " + rc + " " + (rc == 0 ? request.processID : 0) + " " + ms + "ms");
                break;
            }
            case "unregister": System.out.println("unregister " + request.unregisterRequest()); break;
            case "areas": {
                request.mode = 1;
                Cprb block = new Cprb();
                block.address("ORVECHO", "EC");
                block.orvqparml = Integer.parseInt(p[1]);
                block.orvqparm = new byte[block.orvqparml];
                block.orvqdatal = Integer.parseInt(p[2]);
                block.orvqdata = new byte[block.orvqdatal];
                block.orvrparml = Integer.parseInt(p[3]);
                block.orvrdatal = Integer.parseInt(p[4]);
                request.cprb = block;
                System.out.println("areas " + request.sendRequest() + " " + code(block.orvretcode) + " " + block.orvreplddlen);
                break;
            }
            case "server":
                serve(p[1], p.length > 2 ? Integer.parseInt(p[2]) : Integer.MAX_VALUE, p.length > 3 && p[3].equals("debug"));
                break;
            case "getreqfail": {
                // A name that is taken: srvInit fails, so GETREQ has nothing to give.
                ZavelServer s = new ZavelServer();
                s.orvserver = Zavel.padded(p[1], 8);
                s.orvfunct = Zavel.padded("QQ", 2);
                long init = s.srvInit();
                long got = s.getReq();
                System.out.println("getreqfail " + init + " " + code(got) + " "
                    + new String(s.orvfunct, StandardCharsets.ISO_8859_1));
                break;
            }
            case "debug": {
                request.mode = 0;
                request.debug = true;
                send("HUB", "IN", new byte[0], 6, 0);
                send("ORVECHO", "EC", "dump".getBytes(StandardCharsets.ISO_8859_1), 0, 4);
                request.debug = false;
                System.out.println("debug " + code(request.cprb.orvretcode));
                break;
            }
            case "hold": {
                java.nio.file.Path dir = java.nio.file.Paths.get(p[1]);
                java.nio.file.Files.write(dir.resolve("id.new"), String.valueOf(request.processID).getBytes());
                java.nio.file.Files.move(dir.resolve("id.new"), dir.resolve("id"));
                while (!java.nio.file.Files.exists(dir.resolve("go"))) Thread.sleep(20);
                break;
            }
            case "linger": Thread.sleep(600); break;
            default: System.out.println("unknown step " + arg);
        }
        System.out.flush();
    }

    static void serve(String name, int count, boolean debug) {
        ZavelServer s = new ZavelServer();
        s.debug = debug;
        s.orvserver = Zavel.padded(name, 8);
        long init = s.srvInit();
        System.out.println("server " + init);
        System.out.flush();
        for (int served = 0; served < count;) {
            long got = s.getReq();
            if (got != 0) { System.out.println("getReq " + got); return; }
            String function = new String(s.orvfunct, StandardCharsets.ISO_8859_1);
            String origin = new String(s.orvresource_origin, StandardCharsets.ISO_8859_1);
            boolean end = function.equals("ES") && origin.equals("HUB     ");
            // Notices of other processes' names come and go; they are not answered.
            if (function.equals("&&") || function.equals("**")) continue;
            byte[] upper = new String(s.orvqdata, 0, s.orvqdatal, StandardCharsets.ISO_8859_1)
                .toUpperCase().getBytes(StandardCharsets.ISO_8859_1);
            s.orvrparm = "PARM".getBytes(StandardCharsets.ISO_8859_1);
            s.orvrepldplen = Math.min(4, s.orvrparml);
            s.orvrdata = upper;
            s.orvreplddlen = Math.min(upper.length, s.orvrdatal);
            s.orvservrc = function.equals("P3") ? 0x01005033L : 0;
            boolean counted = !function.equals("IN") && !end;
            if (!counted) s.orvrepldplen = s.orvreplddlen = 0;
            s.rmtReply();
            if (end) return;
            if (counted) ++served;
        }
    }

    public static void main(String[] args) throws Exception {
        for (String arg : args) step(arg);
        System.exit(0);
    }
}
