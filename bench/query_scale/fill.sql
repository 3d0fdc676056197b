-- One slice of the generated table: the rows lo..hi of :rows spread evenly
-- over the 30 days that end at :'t_end', inserted in time order so that ids
-- follow the creation time as the service's own inserts do (the function scan
-- yields i in order and nothing above it reorders: no sort of a whole slice
-- is needed). Run by
-- bench/query_scale.sh once per slice, on a table without its secondary
-- indexes; the seed makes a slice the same from one fill to the next.
--
--   psql -v lo=1 -v hi=1000000 -v rows=10000000 -v t_end=2026-01-01T00:00:00Z -v seed=0.1 -f fill.sql
--
-- What the rows look like, so that a filter finds what it would in a real
-- table:
--   - 12 applications, skewed: the first holds 30 % of the rows, the last 0.5 %;
--   - levels follow the kind of message: about 78 % info, 12 % debug, 7 %
--     warning, 3 % error; 3 % of the rows have no log_t (NULL), the others a
--     log_t up to 1.5 s before create_t;
--   - metadata: host and its region (6), pid and version; each application
--     runs on 16 hosts of its own (h1..h192), as services are deployed; status
--     (a number) and ok (a boolean) on access lines only; no region on 8 %; a
--     nested k8s object on 10 %; the rare pair canary: build-7f3a on about 300
--     rows whatever the size;
--   - messages: HTTP access lines (method, a path with numeric ids, status,
--     bytes, duration), sign-ins and orders with user ids, background jobs,
--     cache lines, slow requests, SQL statement timeouts and stack traces;
--     all but the job and lifecycle lines end in request_id=<16 hex digits>,
--     each id on about 20 consecutive rows;
--   - the word "throttled" in exactly one message of 37 (and nowhere else).

SELECT setseed(:seed);

INSERT INTO log_records (level, log_t, create_t, app, metadata, msg)
SELECT level,
       CASE WHEN r_null < 0.03 THEN NULL ELSE create_t - r_lag * interval '1500 ms' END,
       create_t, app, metadata, msg
FROM (
  SELECT create_t, r_null, r_lag, app,
         CASE kind
           WHEN 0 THEN CASE WHEN status >= 500 THEN 3 ELSE 1 END
           WHEN 3 THEN 0
           WHEN 4 THEN 2 WHEN 5 THEN 2
           WHEN 6 THEN 3 WHEN 7 THEN 3
           ELSE 1
         END::smallint AS level,
         (jsonb_build_object('host', 'h' || host, 'region', region, 'pid', 1000 + host * 37 % 30000,
                             'version', '2.' || (host % 4) || '.' || (host % 7))
          - CASE WHEN r_meta < 0.08 THEN 'region' ELSE '' END)
         || CASE WHEN kind = 0 THEN jsonb_build_object('status', status, 'ok', status < 400) ELSE '{}'::jsonb END
         || CASE WHEN kind = 1 THEN jsonb_build_object('user_id', user_id) ELSE '{}'::jsonb END
         || CASE WHEN r_meta >= 0.08 AND r_meta < 0.18
                 THEN jsonb_build_object('k8s', jsonb_build_object('namespace', 'prod', 'node', 'node-' || (host % 20),
                                                                   'pod', app || '-' || left(md5(app || host), 5)))
                 ELSE '{}'::jsonb END
         || CASE WHEN i % greatest(:rows / 300, 1) = 0 THEN '{"canary": "build-7f3a"}'::jsonb ELSE '{}'::jsonb END
         AS metadata,
         CASE kind
           WHEN 0 THEN format('%s - "%s %s HTTP/1.1" %s %s %sms request_id=%s user_id=%s',
                              ip, method, path, status, bytes, duration, request_id, user_id)
           WHEN 1 THEN CASE variant % 3
                         WHEN 0 THEN format('user %s signed in from %s request_id=%s', user_id, ip, request_id)
                         WHEN 1 THEN format('order %s placed by user %s: %s items, total %s EUR request_id=%s',
                                            order_id, user_id, 1 + variant % 9, round((r_b * 300)::numeric, 2), request_id)
                         ELSE format('password reset requested for user %s request_id=%s', user_id, request_id)
                       END
           WHEN 2 THEN CASE variant % 3
                         WHEN 0 THEN format('job sync-inventory finished: %s items in %s s', variant % 2000,
                                            round((r_b * 10)::numeric, 2))
                         WHEN 1 THEN format('consumer orders-events lag %s messages on partition %s', variant % 500, variant % 12)
                         ELSE format('scheduler: next run of cleanup-sessions in %s s', 60 + variant % 600)
                       END
           WHEN 3 THEN CASE variant % 3
                         WHEN 0 THEN format('cache hit key=user:%s:profile ttl=300s request_id=%s', user_id, request_id)
                         WHEN 1 THEN format('cache miss key=product:%s, loading from database request_id=%s',
                                            product_id, request_id)
                         ELSE format('query orders.by_id took %s ms rows=1 request_id=%s', round((r_b * 3)::numeric, 2),
                                     request_id)
                       END
           WHEN 4 THEN format('slow request %s %s took %s ms (threshold 1000 ms) request_id=%s',
                              method, path, 1000 + variant % 9000, request_id)
           WHEN 5 THEN format('upstream payments-gateway throttled the call, retrying in %s ms (attempt %s of 5) request_id=%s',
                              250 * (1 + variant % 4), 1 + variant % 4, request_id)
           WHEN 6 THEN format('ERROR: canceling statement due to statement timeout after 5000 ms: '
                              'SELECT o.id, o.total FROM orders o WHERE o.customer_id = %s ORDER BY o.created_at DESC '
                              'request_id=%s', user_id, request_id)
           WHEN 7 THEN format(E'unhandled exception in %s %s: NullPointerException: cart is null\n'
                              || E'\tat com.shop.checkout.CartService.total(CartService.java:%s)\n'
                              || E'\tat com.shop.checkout.OrderController.create(OrderController.java:87)\n'
                              || E'\tat com.shop.http.Router.dispatch(Router.java:140)\nrequest_id=%s',
                              method, path, 200 + variant % 40, request_id)
           ELSE CASE variant % 2
                  WHEN 0 THEN format('listening on 0.0.0.0:%s, %s worker threads', 8080 + variant % 3, 2 + variant % 7)
                  ELSE 'configuration reloaded'
                END
         END AS msg
  FROM (
    SELECT i, create_t, r_null, r_lag, r_meta, r_b, app_no,
           (ARRAY['api-gateway', 'checkout', 'auth', 'search', 'inventory', 'billing', 'notifications',
                  'user-profile', 'reporting', 'scheduler', 'mailer', 'audit'])[app_no] AS app,
           CASE WHEN i % 37 = 0 THEN 5
                ELSE (ARRAY[0, 1, 2, 3, 4, 6, 7, 8])
                       [1 + width_bucket(r_kind, ARRAY[0.57, 0.72, 0.80, 0.925, 0.965, 0.98, 0.99])]
           END AS kind,
           (app_no - 1) * 16 + 1 + host_slot AS host,
           (ARRAY['eu-west-1', 'eu-central-1', 'us-east-1', 'us-west-2', 'ap-south-1', 'ap-northeast-1'])
             [1 + ((app_no - 1) * 16 + 1 + host_slot) % 6] AS region,
           (ARRAY[200, 201, 204, 304, 400, 401, 404, 500, 503])
             [1 + width_bucket(r_a, ARRAY[0.80, 0.85, 0.88, 0.91, 0.93, 0.945, 0.975, 0.99])] AS status,
           (ARRAY['GET', 'POST', 'PUT', 'DELETE'])[1 + width_bucket(r_b, ARRAY[0.70, 0.88, 0.95])] AS method,
           CASE variant % 6
             WHEN 0 THEN '/api/v1/orders/' || order_id
             WHEN 1 THEN '/api/v1/users/' || user_id || '/cart'
             WHEN 2 THEN '/api/v1/products/' || product_id
             WHEN 3 THEN '/api/v1/products/' || product_id || '/reviews?page=' || (1 + variant % 20)
             WHEN 4 THEN '/api/v1/users/' || user_id || '/orders?limit=20'
             ELSE '/health'
           END AS path,
           user_id, order_id, product_id, variant,
           '10.' || (((app_no - 1) * 16 + 1 + host_slot) % 8) || '.' || (variant % 256) || '.' || (user_id % 254 + 1) AS ip,
           200 + variant % 40000 AS bytes,
           round((-ln(1 - r_dur) * 25)::numeric, 1) AS duration,
           lpad(to_hex(hashint8extended(i / 22, 7)), 16, '0') AS request_id
    FROM (
      SELECT i,
             :'t_end'::timestamptz - interval '30 days' + (i - 1) * (interval '30 days' / :rows) AS create_t,
             1 + width_bucket(random(), ARRAY[0.30, 0.48, 0.60, 0.70, 0.78, 0.84, 0.89, 0.93, 0.96, 0.98, 0.995])
               AS app_no,
             random() AS r_kind, random() AS r_a, random() AS r_b, random() AS r_dur,
             random() AS r_null, random() AS r_lag, random() AS r_meta,
             floor(random() * 16)::int AS host_slot,
             1 + floor(50000 * random() ^ 2)::int AS user_id,
             4000000 + floor(random() * 6000000)::int AS order_id,
             100 + floor(random() * 20000)::int AS product_id,
             floor(random() * 1000000)::int AS variant
      FROM generate_series(:lo::bigint, :hi::bigint) AS i
    ) AS drawn
  ) AS chosen
) AS shaped;
